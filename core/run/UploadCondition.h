// What an upload may replace at its name: the file the pass saw there, or nothing. Checked right
// before the upload takes the name, so that a file another client wrote there meanwhile is never
// replaced; the upload then fails with target_file_changed and leaves both files as they are.
#pragma once

#include <cstdint>
#include <optional>

namespace KVO_Core {

struct UploadCondition {
  enum class Standing { Unchecked, Nothing, File };
  Standing standing = Standing::Unchecked;
  std::uint64_t size = 0;
  // Unix seconds; none where only the size was seen.
  std::optional<std::int64_t> mtime;

  // Whether what stands at the name now (present, with its size and time) is still what was seen.
  bool holds(bool present, std::uint64_t now_size, std::int64_t now_mtime) const {
    switch (standing) {
      case Standing::Unchecked:
        return true;
      case Standing::Nothing:
        return !present;
      case Standing::File:
        return present && now_size == size && (!mtime || *mtime == now_mtime);
    }
    return false;
  }
};

}  // namespace KVO_Core
