/*
 * Keeps an item's settled pairs in a binary file. It starts with a head of the format line and
 * both roots' device numbers. Blocks follow, each a folder key, a count, that many 64-byte records
 * and an 8-byte check over all of these, with every number stored as 8 little-endian bytes. The
 * constructor walks only the old file's block heads to index where each folder's blocks lie, and
 * read() loads and checks a folder's blocks on demand. During the pass write() appends fresh
 * blocks to an unnamed file and keep() points at old blocks, each adding a piece; finish() copies
 * the head and the pieces in order into the durable replacement.
 */
#include "core/sync/state/SettledPairsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "utilities/DurableWrite.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace {
// Named apart: a unity build joins this file with others that have helpers of the same names.
namespace settled_file {

using Utilities::FilesystemUtil::ChangeStamp;

// A file of an earlier form is not ours: its pairs are read once more.
constexpr std::string_view MAGIC = "pellimoravin-settled-pairs 3\n";
// The format line and then two 8-byte device numbers, source first.
constexpr std::size_t HEAD = MAGIC.size() + 16;  // and the roots' devices
// Both inodes, the size both files share, both files' times and when the pair was read.
constexpr std::size_t RECORD = 8 * 8;
// A whole block is BLOCK_HEAD + count * RECORD + 8 bytes; with 3 pairs that is 16 + 192 + 8 = 216.
constexpr std::size_t BLOCK_HEAD = 16;  // the folder and the count of its records
// Bounds on what is read back.
constexpr std::uint64_t MOST_PAIRS = std::uint64_t{1} << 26;
// Records of the new file copied at once when it replaces the old one.
constexpr std::size_t COPY_BYTES = 1024 * RECORD;

// Catches a torn or damaged block, not a forged one: the folder is the user's own. Taken over
// 8-byte words, so that a block can be checked as it is written piece by piece.
class Check {
 public:
  // Mixes in whole 8-byte words only and ignores a trailing part under 8 bytes. Every input here
  // is a multiple of 8 (a 16-byte head, 64-byte records, the writer's pieces), so hashing a block
  // in pieces gives the same value as hashing it whole, which write() relies on.
  void add(std::string_view bytes) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, 8);
      h_ = (h_ ^ word) * 0x100000001B3ULL;
      h_ ^= h_ >> 29;
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

// Little-endian whatever the host's byte order: 0x0102 becomes 02 01 followed by six zero bytes.
void put(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.append(bytes, 8);
}

// The inverse of put; each byte goes through unsigned char so a byte of 0x80 or more does not
// sign-extend into the higher bits.
std::uint64_t get(char const* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return value;
}

// Byte offsets: 0 source inode, 8 target inode, 16 size, 24 and 32 source mtime and ctime, 40 and
// 48 target mtime and ctime, 56 read_at. get_record reads the same offsets. The size is stored
// once, for both sides.
void put_record(std::string& out, SettledStamps const& pair) {
  put(out, pair.source.inode);
  put(out, pair.target.inode);
  put(out, pair.source.size);
  put(out, static_cast<std::uint64_t>(pair.source.mtime_ns));
  put(out, static_cast<std::uint64_t>(pair.source.ctime_ns));
  put(out, static_cast<std::uint64_t>(pair.target.mtime_ns));
  put(out, static_cast<std::uint64_t>(pair.target.ctime_ns));
  put(out, static_cast<std::uint64_t>(pair.read_at));
}

// Devices come from the file's head, so both must be set; the constructor indexes no block
// otherwise, so read() never reaches here without them.
SettledStamps get_record(char const* at, SettledDevices const& devices) {
  SettledStamps pair;
  std::uint64_t const size = get(at + 16);
  pair.source = {*devices.source,
                 get(at),
                 size,
                 static_cast<std::int64_t>(get(at + 24)),
                 static_cast<std::int64_t>(get(at + 32)),
                 true};
  pair.target = {*devices.target,
                 get(at + 8),
                 size,
                 static_cast<std::int64_t>(get(at + 40)),
                 static_cast<std::int64_t>(get(at + 48)),
                 true};
  pair.read_at = static_cast<std::int64_t>(get(at + 56));
  return pair;
}

// O_PATH needs no read permission on the root. A root that cannot be opened is looked for as its
// parent folder. A file system that keeps no change times gives no device, so nothing is read back
// and write() throws.
std::optional<std::uint64_t> kept_device(std::filesystem::path const& path) {
  platform::FileDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) fd = platform::FileDescriptor(::open(path.parent_path().c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!Utilities::FilesystemUtil::change_time_kept_by(fd.get())) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

// Loops over short reads and retries on EINTR. End of file before size bytes is a failure too, and
// pread sets no errno then.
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

// Loops over short writes; a write of zero bytes, which sets no errno, is reported as EIO.
void write_at(int fd, std::string_view bytes, std::uint64_t at, std::filesystem::path const& file) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t const n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                              "write " + file.string());
    done += static_cast<std::size_t>(n);
  }
}

// A file of no name beside `file`, gone with its descriptor unless it is published.
platform::FileDescriptor unnamed_beside(std::filesystem::path const& file) {
  // The folder is made first because the unnamed file is created inside it, with mode 0600.
  std::filesystem::path const folder = file.has_parent_path() ? file.parent_path() : ".";
  std::filesystem::create_directories(folder);
  platform::FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Where the file system cannot make one, a named file removed at once.
  std::string name = (folder / ".settled-XXXXXX").string();
  // mkostemp fills in the template's name; the descriptor keeps the data reachable after the name
  // is removed.
  fd = platform::FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + name);
  ::unlink(name.c_str());
  return fd;
}

}  // namespace settled_file
}  // namespace

// Each root is checked on its own; if either comes back empty, a SettledPairsFile built with these
// devices holds nothing.
SettledDevices settled_devices(std::wstring const& source_root, std::wstring const& target_root) {
  using namespace settled_file;
  return {kept_device(Utilities::to_path(source_root)),
          kept_device(Utilities::to_path(target_root))};
}

SettledPairsFile::SettledPairsFile(std::filesystem::path file, SettledDevices devices)
    : file_(std::move(file)), devices_(devices) {
  using namespace settled_file;
  // Without both devices nothing is indexed and old_ stays closed, so the file reads as empty.
  if (!devices_.source || !devices_.target) return;
  // O_NOFOLLOW refuses a symbolic link at the file's own name, and only a regular file is read.
  platform::FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto const size = static_cast<std::uint64_t>(st.st_size);
  std::array<char, HEAD> head{};
  if (size < HEAD || !read_at(fd.get(), head.data(), head.size(), 0) ||
      std::string_view(head.data(), MAGIC.size()) != MAGIC ||
      get(head.data() + MAGIC.size()) != *devices_.source ||
      get(head.data() + MAGIC.size() + 8) != *devices_.target)
    return;
  // Only the heads: a block's check is tested when its folder is read.
  std::uint64_t at = HEAD;
  // Needs room for a block head and its check. A count is accepted only if its records fit in what
  // remains, so at never passes size and size - at cannot wrap. Example: with 152 bytes left,
  // count may be at most (152 - 24) / 64 = 2. The first block that does not fit, or would pass
  // MOST_PAIRS in all, ends the index.
  while (size - at >= BLOCK_HEAD + 8) {
    char block_head[BLOCK_HEAD];
    if (!read_at(fd.get(), block_head, BLOCK_HEAD, at)) break;
    std::uint64_t const count = get(block_head + 8);
    if (count > (size - at - BLOCK_HEAD - 8) / RECORD || held_ + count > MOST_PAIRS) break;
    blocks_[get(block_head)].push_back({at, count});
    held_ += static_cast<std::size_t>(count);
    at += BLOCK_HEAD + count * RECORD + 8;
  }
  // Kept open so that read() and finish() can reach the indexed blocks.
  old_ = std::move(fd);
}

// Sums the counts of the folder's blocks without reading them.
std::size_t SettledPairsFile::held(std::uint64_t folder) const {
  auto const found = blocks_.find(folder);
  if (found == blocks_.end()) return 0;
  std::uint64_t count = 0;
  for (Block const& block : found->second) count += block.count;
  return static_cast<std::size_t>(count);
}

// Each block is read whole (head, records and check) into one reused buffer, and its check is
// recomputed over head and records. A block that cannot be read or fails its check is skipped; the
// folder's other blocks are still handed on.
void SettledPairsFile::read(std::uint64_t folder, SettledVisit const& take) const {
  using namespace settled_file;
  auto const found = blocks_.find(folder);
  if (found == blocks_.end()) return;
  std::string block;
  for (Block const& at : found->second) {
    std::size_t const length = BLOCK_HEAD + static_cast<std::size_t>(at.count) * RECORD;
    block.resize(length + 8);
    if (!read_at(old_.get(), block.data(), block.size(), at.at)) continue;
    Check check;
    check.add(std::string_view(block.data(), length));
    // A damaged block makes none of its pairs known.
    if (get(block.data() + length) != check.value()) continue;
    for (std::size_t i = 0; i < at.count; ++i)
      take(get_record(block.data() + BLOCK_HEAD + i * RECORD, devices_));
  }
}

// A count of zero writes no block. Otherwise the head's slot is left at new_size_, records follow
// in pieces of about COPY_BYTES while the check takes them in file order, then the check is
// written, then the head. new_size_ moves and a piece is recorded only after all of this succeeds,
// so after a throw the next block overwrites the unfinished bytes and finish() never copies them.
void SettledPairsFile::write(std::uint64_t folder, std::size_t count, SettledSource const& pairs) {
  using namespace settled_file;
  if (count == 0) return;
  if (!devices_.source || !devices_.target)
    throw std::system_error(ENODEV, std::generic_category(), "devices of " + file_.string());
  // The unnamed file is made at the first write, so a pass that only keeps old blocks never
  // creates one.
  if (!new_) new_ = unnamed_beside(file_);
  // The head is put in place last: a block cut short by a failure is never published.
  std::uint64_t const start = new_size_;
  std::uint64_t at = start + BLOCK_HEAD;
  std::string head;
  put(head, folder);
  put(head, count);
  Check check;
  check.add(head);
  std::string piece;
  std::size_t written = 0;
  auto const flush = [&] {
    check.add(piece);
    write_at(new_.get(), piece, at, file_);
    at += piece.size();
    piece.clear();
  };
  // Pairs beyond count are ignored; too few is an error below.
  pairs([&](SettledStamps const& pair) {
    if (written == count) return;
    put_record(piece, pair);
    ++written;
    if (piece.size() >= COPY_BYTES) flush();
  });
  // Writes what is left; when count is a multiple of 1024 this piece is empty and writes nothing.
  flush();
  if (written != count)
    throw std::system_error(EINVAL, std::generic_category(), "pairs of " + file_.string());
  std::string tail;
  put(tail, check.value());
  write_at(new_.get(), tail, at, file_);
  write_at(new_.get(), head, start, file_);
  // Example: 3 pairs written at start 0 take 216 bytes, so new_size_ becomes 216.
  new_size_ = at + tail.size();
  add_piece(false, start, new_size_ - start);
  written_ += count;
}

// No bytes move now: each old block becomes a piece of its full length, head and check included,
// and its pairs count toward written() even if the block is damaged.
void SettledPairsFile::keep(std::uint64_t folder) {
  using namespace settled_file;
  auto const found = blocks_.find(folder);
  if (found == blocks_.end()) return;
  for (Block const& block : found->second) {
    add_piece(true, block.at, BLOCK_HEAD + block.count * RECORD + 8);
    written_ += static_cast<std::size_t>(block.count);
  }
}

// Joins a run that continues the last piece in the same file. Example: old pieces at 45 of 216
// bytes and at 261 of 88 become one piece at 45 of 304; old and new bytes never join.
void SettledPairsFile::add_piece(bool old, std::uint64_t at, std::uint64_t size) {
  if (!pieces_.empty() && pieces_.back().old == old &&
      pieces_.back().at + pieces_.back().size == at) {
    pieces_.back().size += size;
    return;
  }
  pieces_.push_back({old, at, size});
}

void SettledPairsFile::finish() {
  using namespace settled_file;
  // With no pieces the pass kept nothing, so the file is removed; for std::filesystem::remove a
  // file already missing is not an error.
  if (pieces_.empty()) {
    std::error_code error;
    std::filesystem::remove(file_, error);
    if (error) throw std::system_error(error, "remove " + file_.string());
    return;
  }
  // Both devices are set here: a piece comes only from write(), which throws without them, or from
  // keep() of an indexed block, and the constructor indexes only with them.
  Utilities::FilesystemUtil::replace_file_durably_by(
      file_, [&](Utilities::FilesystemUtil::ContentWrite const& write) {
        std::string bytes(MAGIC);
        put(bytes, *devices_.source);
        put(bytes, *devices_.target);
        write(bytes);
        for (Piece const& piece : pieces_) {
          int const from = piece.old ? old_.get() : new_.get();
          // Copies each piece in chunks of at most COPY_BYTES through the buffer that held the
          // head; each step is the size of the chunk just written.
          for (std::uint64_t done = 0; done < piece.size; done += bytes.size()) {
            bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BYTES, piece.size - done)));
            if (!read_at(from, bytes.data(), bytes.size(), piece.at + done))
              throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                      "read " + file_.string());
            write(bytes);
          }
        }
      });
}

// Builds a SettledPairsFile to check the head and index the blocks, then walks the heads again
// only to learn the order in which folders first appear. Each folder is read once, all its blocks
// then. Blocks that fail their check add nothing, as does a folder beyond where the constructor's
// walk stopped.
std::vector<SettledRecord> read_settled_pairs(std::filesystem::path const& file,
                                              SettledDevices const& devices) {
  SettledPairsFile const kept(file, devices);
  std::vector<SettledRecord> records;
  // In file order: the blocks of all folders, sorted by where they lie.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> folders;  // where, folder
  {
    using namespace settled_file;
    platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (kept.held() == 0 || !fd || ::fstat(fd.get(), &st) != 0) return records;
    std::uint64_t at = HEAD;
    auto const size = static_cast<std::uint64_t>(st.st_size);
    while (size - at >= BLOCK_HEAD + 8) {
      char head[BLOCK_HEAD];
      if (!read_at(fd.get(), head, BLOCK_HEAD, at)) break;
      std::uint64_t const count = get(head + 8);
      if (count > (size - at - BLOCK_HEAD - 8) / RECORD) break;
      // Consecutive blocks of one folder add one entry; later repeats are dropped through done
      // below.
      if (folders.empty() || folders.back().second != get(head))
        folders.emplace_back(at, get(head));
      at += BLOCK_HEAD + count * RECORD + 8;
    }
  }
  std::vector<std::uint64_t> done;
  for (auto const& [where, folder] : folders) {
    if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
    done.push_back(folder);
    kept.read(folder, [&](SettledStamps const& pair) { records.push_back({folder, pair}); });
  }
  return records;
}

// Nothing of the old file is kept, so the new file holds just these records. Records of one folder
// must be adjacent to make one block; a folder split into two runs gets two blocks, which read()
// still joins. An empty list removes the file.
void write_settled_pairs(std::filesystem::path const& file, SettledDevices const& devices,
                         std::vector<SettledRecord> const& records) {
  SettledPairsFile kept(file, devices);
  for (std::size_t begin = 0; begin < records.size();) {
    std::size_t end = begin;
    while (end < records.size() && records[end].folder == records[begin].folder) ++end;
    kept.write(records[begin].folder, end - begin, [&](SettledVisit const& visit) {
      for (std::size_t i = begin; i < end; ++i) visit(records[i].pair);
    });
    begin = end;
  }
  kept.finish();
}

}  // namespace KVO_Core
