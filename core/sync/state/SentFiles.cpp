#include "core/sync/state/SentFiles.h"

namespace KVO_Core {

std::optional<SentFile> SentFiles::meet(std::wstring const& key) {
  auto const found = files.find(key);
  if (found == files.end()) return std::nullopt;
  found->second.met = true;
  return found->second;
}

void SentFiles::remember(std::wstring const& key, SentFile file) {
  file.met = true;
  auto const [entry, added] = files.try_emplace(key, file);
  if (!added && entry->second == file) {
    entry->second.met = true;
    return;
  }
  entry->second = file;
  changed = true;
}

void SentFiles::forget(std::wstring const& key) {
  if (files.erase(key) > 0) changed = true;
}

void SentFiles::keep_below(std::wstring const& directory_key) {
  if (directory_key.empty()) {
    for (auto& entry : files) entry.second.met = true;
    return;
  }
  std::wstring const prefix = directory_key + L"/";
  for (auto entry = files.lower_bound(prefix);
       entry != files.end() && entry->first.compare(0, prefix.size(), prefix) == 0; ++entry)
    entry->second.met = true;
  if (auto const folder = files.find(directory_key); folder != files.end())
    folder->second.met = true;
}

void SentFiles::forget_unmet() {
  for (auto entry = files.begin(); entry != files.end();) {
    if (entry->second.met) {
      entry->second.met = false;
      ++entry;
      continue;
    }
    entry = files.erase(entry);
    changed = true;
  }
}

}  // namespace KVO_Core
