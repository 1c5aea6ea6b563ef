#include "core/sync/state/SettledPairsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>

#include "platform/FileDescriptor.h"
#include "utilities/DurableWrite.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace {
// Named apart: a unity build joins this file with others that have helpers of the same names.
namespace settled_file {

using Utilities::FilesystemUtil::ChangeStamp;

// A file of an earlier form is not ours: its pairs are read once more.
constexpr std::string_view MAGIC = "pellimoravin-settled-pairs 2\n";
constexpr std::size_t STAMP = 5 * 8;
constexpr std::size_t RECORD = 2 * STAMP + 8;  // both files and when they were read
// Bounds on what is kept and read back.
constexpr std::uint64_t MOST_PAIRS = std::uint64_t{1} << 24;
constexpr std::uint64_t MOST_BYTES = 3 * MOST_PAIRS * RECORD;

// Catches a torn or damaged file, not a forged one: the folder is the user's own.
std::uint64_t check_of(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * 0x100000001B3ULL;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ULL;
  return h;
}

void put(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.append(bytes, 8);
}

std::uint64_t get(char const* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return value;
}

void put_stamp(std::string& out, ChangeStamp const& stamp) {
  put(out, stamp.device);
  put(out, stamp.inode);
  put(out, stamp.size);
  put(out, static_cast<std::uint64_t>(stamp.mtime_ns));
  put(out, static_cast<std::uint64_t>(stamp.ctime_ns));
}

ChangeStamp get_stamp(char const* at) {
  ChangeStamp stamp;
  stamp.device = get(at);
  stamp.inode = get(at + 8);
  stamp.size = get(at + 16);
  stamp.mtime_ns = static_cast<std::int64_t>(get(at + 24));
  stamp.ctime_ns = static_cast<std::int64_t>(get(at + 32));
  stamp.change_time_kept = true;
  return stamp;
}

std::optional<std::uint64_t> kept_device(std::filesystem::path const& path) {
  platform::FileDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) fd = platform::FileDescriptor(::open(path.parent_path().c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!Utilities::FilesystemUtil::change_time_kept_by(fd.get())) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

// The whole file; none when it is missing, no regular file, too large or not ours.
std::optional<std::string> whole_file(std::filesystem::path const& file) {
  platform::FileDescriptor const fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::uint64_t const size = static_cast<std::uint64_t>(st.st_size);
  if (size < MAGIC.size() || size > MOST_BYTES) return std::nullopt;
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t const n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (!std::string_view(bytes).starts_with(MAGIC)) return std::nullopt;
  return bytes;
}

// A block: the count of its records, the records, the check of both.
std::string block_of(std::vector<SettledStamps> const& pairs) {
  std::string block;
  block.reserve(16 + pairs.size() * RECORD);
  put(block, pairs.size());
  for (SettledStamps const& pair : pairs) {
    put_stamp(block, pair.source);
    put_stamp(block, pair.target);
    put(block, static_cast<std::uint64_t>(pair.read_at));
  }
  put(block, check_of(block));
  return block;
}

// Hands each whole block's records on in file order; returns where the whole blocks end.
std::size_t blocks_of(std::string const& bytes,
                      std::function<void(char const*, std::uint64_t)> const& take) {
  std::string_view const all(bytes);
  std::size_t at = MAGIC.size();
  while (all.size() - at >= 16) {
    std::uint64_t const count = get(bytes.data() + at);
    if (count > (all.size() - at - 16) / RECORD) break;
    std::size_t const length = 8 + static_cast<std::size_t>(count) * RECORD;
    if (get(bytes.data() + at + length) != check_of(all.substr(at, length))) break;
    take(bytes.data() + at + 8, count);
    at += length + 8;
  }
  return at;
}

}  // namespace settled_file
}  // namespace

SettledDevices settled_devices(std::wstring const& source_root, std::wstring const& target_root) {
  using namespace settled_file;
  return {kept_device(Utilities::to_path(source_root)),
          kept_device(Utilities::to_path(target_root))};
}

std::vector<SettledStamps> read_settled_pairs(std::filesystem::path const& file,
                                              SettledDevices const& devices) {
  using namespace settled_file;
  if (!devices.source || !devices.target) return {};
  std::optional<std::string> const bytes = whole_file(file);
  if (!bytes) return {};
  std::vector<SettledStamps> pairs;
  blocks_of(*bytes, [&](char const* at, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i, at += RECORD) {
      SettledStamps pair{get_stamp(at), get_stamp(at + STAMP),
                         static_cast<std::int64_t>(get(at + 2 * STAMP))};
      if (pair.source.device == *devices.source && pair.target.device == *devices.target)
        pairs.push_back(pair);
    }
  });
  return pairs;
}

void write_settled_pairs(std::filesystem::path const& file,
                         std::vector<SettledStamps> const& pairs) {
  using namespace settled_file;
  if (pairs.empty() || pairs.size() > MOST_PAIRS) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) throw std::system_error(error, "remove " + file.string());
    return;
  }
  std::string bytes(MAGIC);
  bytes += block_of(pairs);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  Utilities::FilesystemUtil::replace_file_durably(file, bytes);
}

void keep_settled_pairs(std::filesystem::path const& file, std::vector<SettledStamps> const& gained,
                        std::size_t held, bool replaces,
                        std::function<std::vector<SettledStamps>()> const& all) {
  using namespace settled_file;
  if (replaces) {
    write_settled_pairs(file, all());
    return;
  }
  std::optional<std::string> const bytes = whole_file(file);
  std::uint64_t stored = 0;
  std::size_t const whole =
      bytes ? blocks_of(*bytes, [&](char const*, std::uint64_t count) { stored += count; }) : 0;
  if (!bytes || whole != bytes->size() || stored + gained.size() > 2 * held + 1024) {
    write_settled_pairs(file, all());
    return;
  }
  platform::FileDescriptor const fd(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  std::string const block = block_of(gained);
  std::size_t written = 0;
  while (written < block.size()) {
    ssize_t const n = ::write(fd.get(), block.data() + written, block.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int const error = n < 0 ? errno : EIO;
      // A block cut short would hide every block after it. Where the cut fails too, the next
      // keeping finds the file not whole and writes it anew.
      if (::ftruncate(fd.get(), static_cast<off_t>(bytes->size())) != 0) errno = error;
      throw std::system_error(error, std::generic_category(), "write " + file.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "fdatasync " + file.string());
}

}  // namespace KVO_Core
