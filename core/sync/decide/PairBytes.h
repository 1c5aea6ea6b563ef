// Whether the two files of a pair hold the same bytes, whatever side each lies on: a file of a
// remote side is read into a private local copy first, which goes once the comparison ends.
#pragma once

#include <string>

#include "core/sync/sides/Place.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

// Both files read to their ends: equal or not. Otherwise the reason and the path (on its side,
// never the local copy's) of the first file that could not be read, a stopped read among them;
// `text` then says why as the failed read logged it.
struct PairBytes {
  Utilities::FilesystemUtil::ContentComparison comparison;
  std::wstring text;
};

PairBytes compare_on_sides(Place const& source_side, std::wstring const& source,
                           Place const& target_side, std::wstring const& target);

}  // namespace KVO_Core
