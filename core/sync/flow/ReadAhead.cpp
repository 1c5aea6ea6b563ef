#include "core/sync/flow/ReadAhead.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "core/sync/common/PathNames.h"
#include "core/sync/decide/SettledPairs.h"
#include "platform/Processors.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

// A file changed within the same tick of the change-time clock as a reading could change again
// unseen by its stamps after that reading: such a pair is left to the controller's own reading.
constexpr std::chrono::seconds QUIET_TIME{1};

constexpr unsigned MOST_WORKERS = 8;
constexpr std::size_t SETTLED_BATCH = 8;
// Looking settled pairs up, more workers than this only queue for the folder they share (in the
// kernel, which resolves their names in it) and cost the walk more than they save.
constexpr unsigned SETTLED_WORKERS = 3;

// The open folder of one side, or -1 where the files are looked up by path.
template <typename Pair>
int folder_fd(Pair const* open, bool target_side) {
  if (open == nullptr) return -1;
  return (target_side ? open->target : open->source).get();
}

}  // namespace

ReadAhead::Folder::Folder(ReadAhead& owner, std::wstring source_dir, std::wstring target_dir,
                          std::vector<File> files)
    : owner_(owner),
      source_dir_(std::move(source_dir)),
      target_dir_(std::move(target_dir)),
      slots_(files.size()) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    slots_[i].position = files[i].position;
    slots_[i].name = std::move(files[i].name);
  }
  std::shared_ptr<OpenPair const> open;
  if (!slots_.empty()) {
    open = open_pair(source_dir_, target_dir_);
    owner_.workers_.start(owner_.worker_count_, [&owner = owner_] { owner.work(); });
  }
  std::unique_lock lock(owner_.mutex_);
  enclosing_ = owner_.current_;
  if (enclosing_ != nullptr) enclosing_->open_.reset();
  open_ = std::move(open);
  owner_.current_ = this;
  owner_.workers_.wake();
  if (!owner_.options_.folder_read) return;
  if (owner_.workers_.running())
    owner_.read_.wait(lock, [this] { return next_ >= slots_.size() && in_flight_ == 0; });
  lock.unlock();
  try {
    owner_.options_.folder_read(source_dir_);
  } catch (...) {
    leave();  // no destructor runs for an object whose constructor threw
    throw;
  }
}

ReadAhead::Folder::~Folder() { leave(); }

void ReadAhead::Folder::leave() {
  std::shared_ptr<OpenPair const> reopened;
  if (enclosing_ != nullptr && !enclosing_->slots_.empty())
    reopened = open_pair(enclosing_->source_dir_, enclosing_->target_dir_);
  std::unique_lock lock(owner_.mutex_);
  for (Slot& slot : slots_)
    if (slot.state == State::Pending) slot.state = State::Dropped;
  // A worker still reading one of these slots writes into it when done.
  owner_.read_.wait(lock, [this] { return in_flight_ == 0; });
  owner_.current_ = enclosing_;
  open_.reset();
  if (enclosing_ != nullptr) enclosing_->open_ = std::move(reopened);
  // Workers woken for an enclosing folder with nothing left to read would only sleep again.
  if (enclosing_ != nullptr && enclosing_->next_ < enclosing_->slots_.size())
    owner_.workers_.wake();
}

void ReadAhead::Folder::reach(std::size_t position) {
  reached_ = position;
  std::size_t const before = cursor_.load(std::memory_order_relaxed);
  std::size_t cursor = before;
  for (; cursor < slots_.size() && slots_[cursor].position < position; ++cursor)
    if (slots_[cursor].state.load(std::memory_order_acquire) == State::Read)
      slots_[cursor].release();
  if (cursor == before) return;
  // A worker still reading a passed slot finishes it unseen.
  cursor_.store(cursor, std::memory_order_relaxed);
  // Idle workers are woken once half the window is free again, not for every step: a wake-up
  // per file costs the controller more than the reading it saves. The lock, too, is taken only
  // where the cursor crosses a quarter of the window.
  std::size_t const window = owner_.options_.window;
  std::size_t const quarter = std::max<std::size_t>(1, window / 4);
  if (before / quarter == cursor / quarter) return;
  std::lock_guard lock(owner_.mutex_);
  if (owner_.workers_.idle() > 0 && next_ < slots_.size() && next_ <= cursor + window - window / 2)
    owner_.workers_.wake();
}

std::shared_ptr<ReadAhead::OpenPair const> ReadAhead::open_pair(std::wstring const& source_dir,
                                                                std::wstring const& target_dir) {
  auto const open_folder = [](std::wstring const& dir) {
    return platform::FileDescriptor(
        ::open(Utilities::to_path(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  auto pair = std::make_shared<OpenPair>();
  pair->source = open_folder(source_dir);
  pair->target = open_folder(target_dir);
  return pair;
}

ReadAhead::ReadAhead(Options options)
    : options_(std::move(options)),
      worker_count_(options_.settled_item.empty() ? options_.workers
                                                  : std::min(options_.workers, SETTLED_WORKERS)),
      batch_(options_.settled_item.empty() ? 1 : SETTLED_BATCH) {}

ReadAhead::~ReadAhead() { workers_.stop(); }

ReadAhead::Options ReadAhead::defaults() {
  Options options;
  unsigned const processors = platform::usable_processors();
  // Readings are system calls more than anything: on three processors or more, all but the
  // controller's read, up to eight. On two, both workers share with the controller, which then
  // sleeps instead of watching.
  options.workers =
      processors >= 3 ? std::min(processors - 1, MOST_WORKERS) : std::max(processors, 1u);
  if (options.workers < processors) options.watch = std::chrono::microseconds(50);
  return options;
}

std::optional<ReadAhead::Reading> ReadAhead::take(std::wstring const& source,
                                                  std::wstring const& target) {
  // The current folder, its cursor and what it reached are the controller's own to read.
  Folder* const folder = current_;
  if (folder == nullptr) return std::nullopt;
  std::size_t const cursor = folder->cursor_.load(std::memory_order_relaxed);
  if (cursor >= folder->slots_.size()) return std::nullopt;
  Folder::Slot& slot = folder->slots_[cursor];
  if (slot.position != folder->reached_) return std::nullopt;
  Folder::State state = slot.state.load(std::memory_order_acquire);
  if (state == Folder::State::Reading && options_.watch.count() > 0) state = watched(slot.state);
  if (state != Folder::State::Read) {
    // No worker starts the pair once the controller is at it; one reading it is waited for, or
    // the controller would read the same files.
    std::unique_lock lock(mutex_);
    if (slot.state == Folder::State::Pending) slot.state = Folder::State::Dropped;
    read_.wait(lock, [&slot] { return slot.state != Folder::State::Reading; });
    state = slot.state;
  }
  slot.state.store(Folder::State::Dropped, std::memory_order_relaxed);
  bool const usable =
      state == Folder::State::Read && slot.equal && slot.source == source && slot.target == target;
  slot.release();
  if (!usable) return std::nullopt;
  taken_.fetch_add(1, std::memory_order_relaxed);
  return slot.reading;
}

ReadAhead::Folder::State ReadAhead::watched(std::atomic<Folder::State> const& state) const {
  auto const until = std::chrono::steady_clock::now() + options_.watch;
  Folder::State now = state.load(std::memory_order_acquire);
  for (int polls = 0; now == Folder::State::Reading; ++polls) {
    // The clock is asked now and then: a call costs more than a poll.
    if (polls % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    now = state.load(std::memory_order_acquire);
  }
  return now;
}

std::uint64_t ReadAhead::pairs_read() const {
  std::lock_guard lock(mutex_);
  return read_pairs_;
}

std::uint64_t ReadAhead::readings_taken() const { return taken_.load(std::memory_order_relaxed); }

ReadAhead::Folder::Slot* ReadAhead::next_slot(Folder*& folder) {
  folder = current_;
  if (folder == nullptr) return nullptr;
  std::vector<Folder::Slot>& slots = folder->slots_;
  std::size_t const cursor = folder->cursor_.load(std::memory_order_relaxed);
  std::size_t const limit = window_end(*folder);
  std::size_t index = std::max(folder->next_, cursor);
  while (index < limit && slots[index].state != Folder::State::Pending) ++index;
  if (index >= limit) return nullptr;
  folder->next_ = index + 1;
  return &slots[index];
}

std::size_t ReadAhead::window_end(Folder const& folder) const {
  std::size_t const cursor = folder.cursor_.load(std::memory_order_relaxed);
  return options_.folder_read ? folder.slots_.size()
                              : std::min(folder.slots_.size(), cursor + options_.window);
}

void ReadAhead::work() {
  KeptChangeTimes kept;
  std::unique_lock lock(mutex_);
  for (;;) {
    Folder* folder = nullptr;
    Folder::Slot* const first = workers_.next(lock, [&] { return next_slot(folder); });
    if (first == nullptr) return;
    // The next few pending slots go with it: the lock is taken twice for them all, not twice
    // for each, which costs more than looking up a settled pair.
    std::vector<Folder::Slot>& slots = folder->slots_;
    std::size_t const begin = static_cast<std::size_t>(first - slots.data());
    std::size_t const limit = std::min(window_end(*folder), begin + batch_);
    std::size_t end = begin + 1;
    while (end < limit && slots[end].state == Folder::State::Pending) ++end;
    for (std::size_t i = begin; i < end; ++i) slots[i].state = Folder::State::Reading;
    folder->next_ = end;
    folder->in_flight_ += end - begin;
    std::shared_ptr<OpenPair const> const open = folder->open_;
    lock.unlock();
    std::uint64_t compared_pairs = 0;
    for (std::size_t i = begin; i < end; ++i) {
      Folder::Slot& slot = slots[i];
      // One the controller has passed meanwhile is no longer asked for.
      if (i < folder->cursor_.load(std::memory_order_relaxed)) {
        slot.state.store(Folder::State::Dropped, std::memory_order_release);
        continue;
      }
      std::wstring source;
      std::wstring target;
      bool equal = false;
      Reading reading;
      try {
        if (read(*folder, open.get(), slot, source, target, equal, reading, kept)) ++compared_pairs;
      } catch (...) {
        equal = false;  // the controller reads the pair itself
      }
      slot.equal = equal;
      slot.source = std::move(source);
      slot.target = std::move(target);
      slot.reading = reading;
      // The controller takes a Read slot without the lock: what it reads is in place before.
      slot.state.store(Folder::State::Read, std::memory_order_release);
    }
    lock.lock();
    read_pairs_ += compared_pairs;
    folder->in_flight_ -= end - begin;
    read_.notify_all();
  }
}

bool ReadAhead::KeptChangeTimes::operator()(int fd, std::uint64_t device) {
  for (auto const& [known, kept] : devices_)
    if (known == device) return kept;
  bool const kept = Utilities::FilesystemUtil::change_time_kept_by(fd);
  devices_.emplace_back(device, kept);
  return kept;
}

bool ReadAhead::read(Folder const& folder, OpenPair const* open, Folder::Slot& slot,
                     std::wstring& source, std::wstring& target, bool& equal, Reading& reading,
                     KeptChangeTimes& kept) const {
  namespace files = Utilities::FilesystemUtil;
  source = child_path(folder.source_dir_, slot.name);
  target = child_path(folder.target_dir_, slot.name);
  std::string const name = Utilities::util::wstring_to_string(slot.name);
  if (!options_.settled_item.empty() && settled(open, source, target, name, reading)) {
    equal = true;
    return false;
  }
  reading.start = SettledPairs::instance().now();
  std::int64_t const quiet_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        (reading.start - QUIET_TIME).time_since_epoch())
                                        .count();
  // Only two quiet regular files (never a link, a device or a pipe) of the same size can turn
  // out equal.
  auto const fits = [&](ChangeStamp const& stamp) {
    return stamp.ctime_ns < quiet_before && stamp.size <= options_.largest;
  };
  // The target first: a first copy finds it missing, and then nothing else is opened.
  auto const open_file = [&](bool target_side, std::wstring const& path, ChangeStamp& stamp) {
    int const dir = folder_fd(open, target_side);
    return dir >= 0 ? files::open_regular_unfollowed(dir, name, stamp)
                    : files::open_regular_unfollowed(path, stamp);
  };
  platform::FileDescriptor const to = open_file(true, target, reading.target);
  if (!to || !fits(reading.target)) return false;
  platform::FileDescriptor const from = open_file(false, source, reading.source);
  if (!from || !fits(reading.source) || reading.source.size != reading.target.size) return false;
  equal = files::same_bytes(from.get(), to.get(), reading.source.size, reading.target.size).equal;
  std::int64_t const settled_before = SettledPairs::settled_before(reading.start);
  if (equal && reading.source.ctime_ns < settled_before &&
      reading.target.ctime_ns < settled_before) {
    reading.source.change_time_kept = kept(from.get(), reading.source.device);
    reading.target.change_time_kept = kept(to.get(), reading.target.device);
  }
  return true;
}

bool ReadAhead::settled(OpenPair const* open, std::wstring const& source,
                        std::wstring const& target, std::string const& name,
                        Reading& reading) const {
  namespace files = Utilities::FilesystemUtil;
  auto const look = [&](bool target_side, std::wstring const& path, ChangeStamp& stamp) {
    std::uint64_t size = 0;
    std::filesystem::file_time_type mtime;
    bool link = false;
    int const dir = folder_fd(open, target_side);
    return dir >= 0 ? files::regular_entry(dir, name.c_str(), size, mtime, stamp, link)
                    : files::regular_entry(path, size, mtime, stamp, link);
  };
  if (!look(true, target, reading.target) || !look(false, source, reading.source) ||
      !SettledPairs::instance().known_equal(options_.settled_item,
                                            SettledPairs::folder_of_file(source), reading.source,
                                            reading.target))
    return false;
  reading.settled = true;
  return true;
}

bool reads_ahead(SyncItem const& item, PlacePair const& sides, bool compares) {
  return compares && item.type == SyncItemType::Tree && item.compare_items.content() &&
         !item.flags.encryptTarget && sides.source && sides.target &&
         sides.source->compares_content() && sides.target->compares_content();
}

}  // namespace KVO_Core
