#include "core/sync/state/SentFiles.h"

namespace KVO_Core {

std::optional<SentFile> SentFiles::meet(std::wstring const& key) {
  auto const found = files.find(key);
  if (found == files.end()) return std::nullopt;
  met_.insert(key);
  return found->second;
}

void SentFiles::remember(std::wstring const& key, SentFile file) {
  met_.insert(key);
  auto const [entry, added] = files.try_emplace(key, file);
  if (!added && entry->second == file) return;
  entry->second = file;
  changed = true;
}

void SentFiles::forget(std::wstring const& key) {
  if (files.erase(key) > 0) changed = true;
  met_.erase(key);
}

void SentFiles::keep_below(std::wstring const& directory_key) {
  if (directory_key.empty()) {
    for (auto const& entry : files) met_.insert(entry.first);
    return;
  }
  std::wstring const prefix = directory_key + L"/";
  for (auto entry = files.lower_bound(prefix);
       entry != files.end() && entry->first.compare(0, prefix.size(), prefix) == 0; ++entry)
    met_.insert(entry->first);
  if (files.contains(directory_key)) met_.insert(directory_key);
}

void SentFiles::forget_unmet() {
  for (auto entry = files.begin(); entry != files.end();) {
    if (met_.contains(entry->first)) {
      ++entry;
      continue;
    }
    entry = files.erase(entry);
    changed = true;
  }
  met_.clear();
}

}  // namespace KVO_Core
