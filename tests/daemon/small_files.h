// A small tree of small files for the tests that count a store's requests per file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace service_test {

// Small files, `per_folder` in each of the folders "one" and "two/three" below root; their count.
inline std::size_t write_small_files(std::filesystem::path const& root, std::size_t per_folder) {
  for (std::size_t i = 0; i < per_folder; ++i)
    for (char const* folder : {"one", "two/three"})
      test_support::write_file(root / folder / ("f" + std::to_string(i)),
                               "data " + std::to_string(i));
  return 2 * per_folder;
}

}  // namespace service_test
