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
// Records of a block written: what a write holds at once.
constexpr std::size_t BLOCK_PAIRS = 4096;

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

bool read_at(int fd, char* to, std::size_t size, std::uint64_t at) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t const n = ::pread(fd, to + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The file opened for reading with its size; none when it is missing, no regular file, too large
// or not ours.
platform::FileDescriptor open_ours(std::filesystem::path const& file, std::uint64_t& size) {
  platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  size = static_cast<std::uint64_t>(st.st_size);
  std::array<char, MAGIC.size()> head{};
  if (size < MAGIC.size() || size > MOST_BYTES || !read_at(fd.get(), head.data(), head.size(), 0) ||
      std::string_view(head.data(), head.size()) != MAGIC)
    return {};
  return fd;
}

// Hands each whole block's records on in file order, reading one block at a time; returns where
// the whole blocks end.
std::uint64_t blocks_of(int fd, std::uint64_t size,
                        std::function<void(char const*, std::uint64_t)> const& take) {
  std::uint64_t at = MAGIC.size();
  std::string block;
  while (size - at >= 16) {
    char head[8];
    if (!read_at(fd, head, 8, at)) break;
    std::uint64_t const count = get(head);
    if (count > (size - at - 16) / RECORD) break;
    std::size_t const length = 8 + static_cast<std::size_t>(count) * RECORD;
    block.resize(length + 8);
    if (!read_at(fd, block.data(), block.size(), at) ||
        get(block.data() + length) != check_of(std::string_view(block.data(), length)))
      break;
    take(block.data() + 8, count);
    at += length + 8;
  }
  return at;
}

// Gathers records into blocks (the count of its records, the records, the check of both) and
// hands each whole block to `write`.
class BlockWriter {
 public:
  explicit BlockWriter(std::function<void(std::string_view)> write) : write_(std::move(write)) {
    start();
  }
  void add(SettledStamps const& pair) {
    put_stamp(block_, pair.source);
    put_stamp(block_, pair.target);
    put(block_, static_cast<std::uint64_t>(pair.read_at));
    if (++count_ == BLOCK_PAIRS) flush();
  }
  void flush() {
    if (count_ == 0) return;
    for (int i = 0; i < 8; ++i)
      block_[static_cast<std::size_t>(i)] = static_cast<char>(count_ >> (8 * i));
    put(block_, check_of(block_));
    write_(block_);
    start();
  }

 private:
  void start() {
    block_.clear();
    block_.reserve(16 + BLOCK_PAIRS * RECORD);
    put(block_, 0);
    count_ = 0;
  }
  std::function<void(std::string_view)> write_;
  std::string block_;
  std::uint64_t count_ = 0;
};

}  // namespace settled_file
}  // namespace

SettledDevices settled_devices(std::wstring const& source_root, std::wstring const& target_root) {
  using namespace settled_file;
  return {kept_device(Utilities::to_path(source_root)),
          kept_device(Utilities::to_path(target_root))};
}

void read_settled_pairs(std::filesystem::path const& file, SettledDevices const& devices,
                        SettledVisit const& take) {
  using namespace settled_file;
  if (!devices.source || !devices.target) return;
  std::uint64_t size = 0;
  platform::FileDescriptor const fd = open_ours(file, size);
  if (!fd) return;
  blocks_of(fd.get(), size, [&](char const* at, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i, at += RECORD) {
      SettledStamps const pair{get_stamp(at), get_stamp(at + STAMP),
                               static_cast<std::int64_t>(get(at + 2 * STAMP))};
      if (pair.source.device == *devices.source && pair.target.device == *devices.target)
        take(pair);
    }
  });
}

std::vector<SettledStamps> read_settled_pairs(std::filesystem::path const& file,
                                              SettledDevices const& devices) {
  std::vector<SettledStamps> pairs;
  read_settled_pairs(file, devices, [&](SettledStamps const& pair) { pairs.push_back(pair); });
  return pairs;
}

void write_settled_pairs(std::filesystem::path const& file, std::size_t count,
                         SettledSource const& pairs) {
  using namespace settled_file;
  if (count == 0 || count > MOST_PAIRS) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) throw std::system_error(error, "remove " + file.string());
    return;
  }
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  Utilities::FilesystemUtil::replace_file_durably_by(
      file, [&](Utilities::FilesystemUtil::ContentWrite const& write) {
        write(MAGIC);
        BlockWriter blocks(write);
        pairs([&](SettledStamps const& pair) { blocks.add(pair); });
        blocks.flush();
      });
}

void write_settled_pairs(std::filesystem::path const& file,
                         std::vector<SettledStamps> const& pairs) {
  write_settled_pairs(file, pairs.size(), [&](SettledVisit const& visit) {
    for (SettledStamps const& pair : pairs) visit(pair);
  });
}

void keep_settled_pairs(std::filesystem::path const& file, std::size_t count,
                        SettledSource const& gained, std::size_t held, bool replaces,
                        SettledSource const& all) {
  using namespace settled_file;
  std::uint64_t size = 0;
  platform::FileDescriptor const fd = replaces ? platform::FileDescriptor() : open_ours(file, size);
  std::uint64_t stored = 0;
  std::uint64_t const whole =
      fd ? blocks_of(fd.get(), size, [&](char const*, std::uint64_t n) { stored += n; }) : 0;
  if (!fd || whole != size || stored + count > 2 * held + 1024) {
    write_settled_pairs(file, held, all);
    return;
  }
  platform::FileDescriptor const out(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!out) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  BlockWriter blocks([&](std::string_view block) {
    std::size_t written = 0;
    while (written < block.size()) {
      ssize_t const n = ::write(out.get(), block.data() + written, block.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int const error = n < 0 ? errno : EIO;
        // A block cut short would hide every block after it. Where the cut fails too, the next
        // keeping finds the file not whole and writes it anew.
        if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) errno = error;
        throw std::system_error(error, std::generic_category(), "write " + file.string());
      }
      written += static_cast<std::size_t>(n);
    }
  });
  gained([&](SettledStamps const& pair) { blocks.add(pair); });
  blocks.flush();
  if (::fdatasync(out.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "fdatasync " + file.string());
}

}  // namespace KVO_Core
