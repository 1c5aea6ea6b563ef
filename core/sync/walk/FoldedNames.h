// Source names of one folder that a local target may hold as one entry: a file system that folds
// letter case or normalises Unicode finds both under one name. The first in byte order is synced
// with the folder; each other one waits until the folder's entries are synced, and is left out
// when the target then finds it under another name, so that neither overwrites the other.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/sync/pass/PassContext.h"

namespace KVO_Core {

class FoldedNames {
 public:
  // The names of one source folder in listing order. A remote target leaves no name waiting.
  FoldedNames(PassContext const& pass, std::vector<std::wstring> const& names);

  // The name at the position shares its folded form with a name before it in byte order.
  bool waits(std::size_t position) const { return !waiting_.empty() && waiting_[position]; }

  // For a waiting name, once the entries met before it are synced (their copies are published
  // here): true, with the entry counted as left out, when the target folder answers for the name
  // although its listing does not hold it.
  bool held_under_another_name(std::wstring const& source_dir, std::wstring const& target_dir,
                               std::wstring const& name);

 private:
  PassContext const& pass_;
  std::vector<bool> waiting_;  // empty: none waits
  std::set<std::wstring> listed_;
  bool listed_once_ = false;
};

// The source names of one folder pair, asked about the names only the local target folder lists:
// a target that folds may list a source entry under another name (one renamed in letter case
// only), and that entry is not one only the target has.
class FoldedSourceNames {
 public:
  // `source_names` must outlive the object.
  FoldedSourceNames(PassContext const& pass, std::set<std::wstring> const& source_names);

  // True when the target folder finds, under a source name it does not list, the entry it lists
  // as `name`. Always false for a remote target.
  bool source_entry(std::wstring const& target_dir, std::wstring const& name);

 private:
  PassContext const& pass_;
  std::set<std::wstring> const& source_names_;
  std::multimap<std::wstring, std::wstring> by_key_;  // made at the first question
  bool keyed_ = false;
  std::set<std::wstring> listed_;
  bool listed_once_ = false;
};

}  // namespace KVO_Core
