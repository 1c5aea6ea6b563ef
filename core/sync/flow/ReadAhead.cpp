#include "core/sync/flow/ReadAhead.h"

#include <algorithm>
#include <filesystem>

#include "core/sync/common/PathNames.h"
#include "core/sync/decide/SettledPairs.h"
#include "platform/Processors.h"

namespace KVO_Core {

namespace {

// A file changed within the same tick of the change-time clock as a reading could change again
// unseen by its stamps after that reading: such a pair is left to the controller's own reading.
constexpr std::chrono::seconds QUIET_TIME{1};

constexpr unsigned MOST_WORKERS = 8;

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
  if (!slots_.empty())
    owner_.workers_.start(owner_.options_.workers, [&owner = owner_] { owner.work(); });
  std::unique_lock lock(owner_.mutex_);
  enclosing_ = owner_.current_;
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
  std::unique_lock lock(owner_.mutex_);
  for (Slot& slot : slots_)
    if (slot.state == State::Pending) slot.state = State::Dropped;
  // A worker still reading one of these slots writes into it when done.
  owner_.read_.wait(lock, [this] { return in_flight_ == 0; });
  owner_.current_ = enclosing_;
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

ReadAhead::ReadAhead(Options options) : options_(std::move(options)) {}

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
  std::size_t const limit =
      options_.folder_read ? slots.size() : std::min(slots.size(), cursor + options_.window);
  std::size_t index = std::max(folder->next_, cursor);
  while (index < limit && slots[index].state != Folder::State::Pending) ++index;
  if (index >= limit) return nullptr;
  folder->next_ = index + 1;
  return &slots[index];
}

void ReadAhead::work() {
  KeptChangeTimes kept;
  std::unique_lock lock(mutex_);
  for (;;) {
    Folder* folder = nullptr;
    Folder::Slot* const slot = workers_.next(lock, [&] { return next_slot(folder); });
    if (slot == nullptr) return;
    slot->state = Folder::State::Reading;
    ++folder->in_flight_;
    lock.unlock();
    std::wstring source;
    std::wstring target;
    bool equal = false;
    bool compared = false;
    Reading reading;
    try {
      compared = read(*folder, *slot, source, target, equal, reading, kept);
    } catch (...) {
      equal = false;  // the controller reads the pair itself
    }
    lock.lock();
    if (compared) ++read_pairs_;
    slot->equal = equal;
    slot->source = std::move(source);
    slot->target = std::move(target);
    slot->reading = reading;
    // The controller may take a Read slot without the lock: what it reads is in place before.
    slot->state.store(Folder::State::Read, std::memory_order_release);
    --folder->in_flight_;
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

bool ReadAhead::read(Folder const& folder, Folder::Slot& slot, std::wstring& source,
                     std::wstring& target, bool& equal, Reading& reading,
                     KeptChangeTimes& kept) const {
  namespace files = Utilities::FilesystemUtil;
  source = child_path(folder.source_dir_, slot.name);
  target = child_path(folder.target_dir_, slot.name);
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
  platform::FileDescriptor const to = files::open_regular_unfollowed(target, reading.target);
  if (!to || !fits(reading.target)) return false;
  platform::FileDescriptor const from = files::open_regular_unfollowed(source, reading.source);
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

bool reads_ahead(SyncItem const& item, PlacePair const& sides, bool compares) {
  return compares && item.type == SyncItemType::Tree && item.compare_items.content() &&
         !item.flags.encryptTarget && sides.source && sides.target &&
         sides.source->compares_content() && sides.target->compares_content() &&
         !SettledPairs::instance().knows(item.name);
}

}  // namespace KVO_Core
