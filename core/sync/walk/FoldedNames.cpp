#include "core/sync/walk/FoldedNames.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "core/run/LeftOut.h"
#include "core/sync/common/PathNames.h"

namespace KVO_Core {

namespace {

bool combining_mark(wchar_t c) { return c >= 0x0300 && c <= 0x036F; }

// Letters and digits as a file system that folds might take them: ASCII letters lowered, and a
// Latin letter with a mark, precomposed or followed by combining marks, as one wildcard. Names
// of one form surely meet; some that no file system takes for one meet too, and only wait.
std::wstring folded(std::wstring const& name) {
  std::wstring key;
  key.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    wchar_t const c = name[at];
    if (at + 1 < name.size() && combining_mark(name[at + 1])) {
      key.push_back(L'*');
      while (at + 1 < name.size() && combining_mark(name[at + 1])) ++at;
    } else if (c >= 0x00C0 && c <= 0x024F) {
      key.push_back(L'*');
    } else {
      key.push_back(c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c);
    }
  }
  return key;
}

}  // namespace

FoldedNames::FoldedNames(PassContext const& pass, std::vector<std::wstring> const& names)
    : pass_(pass) {
  if (pass.target_side().remote() || names.size() < 2) return;
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::unordered_set<std::wstring> met;
  std::vector<bool> waiting(names.size(), false);
  bool any = false;
  for (std::size_t const position : order)
    if (!met.insert(folded(names[position])).second) waiting[position] = any = true;
  if (any) waiting_ = std::move(waiting);
}

bool FoldedNames::held_under_another_name(std::wstring const& source_dir,
                                          std::wstring const& target_dir,
                                          std::wstring const& name) {
  // What the entries before it made must be in the folder before it is asked.
  publish_copies(pass_);
  Place const& target = pass_.target_side();
  if (!target.exists(child_path(target_dir, name))) return false;
  if (listed_once_ && listed_.contains(name)) return false;
  PlaceListing const listing = target.list(target_dir);
  listed_.clear();
  for (PlaceEntry const& entry : listing.entries) listed_.insert(entry.name);
  listed_once_ = true;
  if (!listing.complete || listed_.contains(name)) return false;
  report_name_held_on_target(child_path(source_dir, name));
  return true;
}

FoldedSourceNames::FoldedSourceNames(PassContext const& pass,
                                     std::set<std::wstring> const& source_names)
    : pass_(pass), source_names_(source_names) {}

bool FoldedSourceNames::source_entry(std::wstring const& target_dir, std::wstring const& name) {
  Place const& target = pass_.target_side();
  if (target.remote() || source_names_.empty()) return false;
  if (!keyed_) {
    for (std::wstring const& source : source_names_) by_key_.emplace(folded(source), source);
    keyed_ = true;
  }
  auto const [first, last] = by_key_.equal_range(folded(name));
  for (auto candidate = first; candidate != last; ++candidate) {
    std::wstring const& source = candidate->second;
    if (source == name || !target.exists(child_path(target_dir, source))) continue;
    if (!listed_once_) {
      PlaceListing const listing = target.list(target_dir);
      if (!listing.complete) return false;
      for (PlaceEntry const& entry : listing.entries) listed_.insert(entry.name);
      listed_once_ = true;
    }
    if (!listed_.contains(source)) return true;
  }
  return false;
}

}  // namespace KVO_Core
