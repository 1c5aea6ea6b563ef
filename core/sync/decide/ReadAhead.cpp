/*
 * Reads file pairs ahead of the controller's walk on worker threads, so that pairs found equal
 * need not be read again when the walk reaches them. Each Folder holds one slot per file, stacks
 * itself over any enclosing folder as `current_` and unstacks on leave. Workers claim Pending
 * slots through next_slot within a window past the controller's cursor, or the whole folder when
 * folder_read is set, read them unlocked and store the result. The controller calls reach for each
 * position, then take, which hands over a reading only when the paths and both change stamps still
 * match. Every slot state and counter is guarded by `mutex_`; `read_` signals finished reads.
 */
#include "core/sync/decide/ReadAhead.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/sync/SyncBase.h"
#include "core/sync/decide/SettledPairs.h"

namespace KVO_Core {

namespace {

// A file changed within the same tick of the change-time clock as a reading could change again
// unseen by its stamps after that reading: such a pair is left to the controller's own reading.
constexpr std::chrono::seconds QUIET_TIME{1};

}  // namespace

ReadAhead::Folder::Folder(ReadAhead& owner, std::wstring source_dir, std::wstring target_dir,
                          std::vector<File> files)
    : owner_(owner), source_dir_(std::move(source_dir)), target_dir_(std::move(target_dir)) {
  slots_.reserve(files.size());
  for (File& file : files) {
    Slot& slot = slots_.emplace_back();
    slot.position = file.position;
    slot.name = std::move(file.name);
  }
  // Workers are started only when the folder has files for them to claim.
  if (!slots_.empty())
    owner_.workers_.start(owner_.options_.workers, [&owner = owner_] { owner.work(); });
  // The folder becomes `current_`, so workers leave any enclosing folder's slots until leave
  // restores `enclosing_`.
  std::unique_lock lock(owner_.mutex_);
  enclosing_ = owner_.current_;
  owner_.current_ = this;
  owner_.workers_.wake();
  // With folder_read, every slot is claimed and read before the callback gets the folder; with no
  // workers running there is nothing to wait for.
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

// Pending slots are dropped so that no worker claims them once this folder stops being current.
void ReadAhead::Folder::leave() {
  std::unique_lock lock(owner_.mutex_);
  for (Slot& slot : slots_)
    if (slot.state == State::Pending) slot.state = State::Dropped;
  // A worker still reading one of these slots writes into it when done.
  owner_.read_.wait(lock, [this] { return in_flight_ == 0; });
  owner_.current_ = enclosing_;
  owner_.workers_.wake();
}

void ReadAhead::Folder::reach(std::size_t position) {
  std::lock_guard lock(owner_.mutex_);
  reached_ = position;
  std::size_t moved = 0;
  // Slots before `position` are passed by the walk; their strings are cleared to free memory,
  // except where a worker still reads.
  for (; cursor_ < slots_.size() && slots_[cursor_].position < position; ++cursor_, ++moved) {
    Slot& slot = slots_[cursor_];
    if (slot.state == State::Reading) continue;  // its worker still uses the name
    slot.state = State::Dropped;
    slot.name = {};
    slot.source = {};
    slot.target = {};
  }
  // Idle workers are woken once half the window is free again, not for every step: a wake-up
  // per file costs the controller more than the reading it saves.
  std::size_t const window = owner_.options_.window;
  // With a window of 8, workers are woken only once `next_` is at most `cursor_ + 4`, so half the
  // window is open to claim.
  if (moved > 0 && owner_.workers_.idle() > 0 && next_ < slots_.size() &&
      next_ <= cursor_ + window - window / 2)
    owner_.workers_.wake();
}

ReadAhead::ReadAhead(Options options) : options_(std::move(options)) {}

ReadAhead::~ReadAhead() { workers_.stop(); }

ReadAhead::Options ReadAhead::defaults() {
  Options options;
  // hardware_concurrency gives 0 when unknown, which the clamp turns into 1; 16 cores give 4
  // workers.
  options.workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return options;
}

std::optional<ReadAhead::Reading> ReadAhead::take(std::wstring const& source,
                                                  std::wstring const& target,
                                                  ChangeStamp const& source_stamp,
                                                  ChangeStamp const& target_stamp) {
  std::unique_lock lock(mutex_);
  Folder* const folder = current_;
  if (folder == nullptr || folder->cursor_ >= folder->slots_.size()) return std::nullopt;
  Folder::Slot& slot = folder->slots_[folder->cursor_];
  // Only the slot at the walk's current position may answer; a slot behind or ahead of it gives
  // nothing.
  if (slot.position != folder->reached_) return std::nullopt;
  // A pair being read is waited for, because its result is about to be usable.
  read_.wait(lock, [&slot] { return slot.state != Folder::State::Reading; });
  bool const usable = slot.state == Folder::State::Read && slot.equal && slot.source == source &&
                      slot.target == target && slot.reading.source == source_stamp &&
                      slot.reading.target == target_stamp;
  // A slot is offered once: whether or not its reading is used, no later call or worker touches
  // it.
  slot.state = Folder::State::Dropped;
  if (!usable) return std::nullopt;
  ++taken_;
  return slot.reading;
}

std::uint64_t ReadAhead::pairs_read() const {
  std::lock_guard lock(mutex_);
  return read_pairs_;
}

std::uint64_t ReadAhead::readings_taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

ReadAhead::Folder::Slot* ReadAhead::next_slot(Folder*& folder) {
  folder = current_;
  if (folder == nullptr) return nullptr;
  std::vector<Folder::Slot>& slots = folder->slots_;
  // Without folder_read, claims stop `window` slots past the cursor so that reads stay near the
  // walk.
  std::size_t const limit = options_.folder_read
                                ? slots.size()
                                : std::min(slots.size(), folder->cursor_ + options_.window);
  // Slots behind the cursor are dropped or passed, so the search never starts before it.
  std::size_t index = std::max(folder->next_, folder->cursor_);
  while (index < limit && slots[index].state != Folder::State::Pending) ++index;
  if (index >= limit) return nullptr;
  folder->next_ = index + 1;
  return &slots[index];
}

void ReadAhead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Folder* folder = nullptr;
    // A null slot ends this worker; waiting for a slot is left to `workers_.next`, which is given
    // the lock.
    Folder::Slot* const slot = workers_.next(lock, [&] { return next_slot(folder); });
    if (slot == nullptr) return;
    slot->state = Folder::State::Reading;
    // `in_flight_` keeps leave and the folder_read wait from returning while this slot is still
    // written to.
    ++folder->in_flight_;
    lock.unlock();
    std::wstring source;
    std::wstring target;
    bool equal = false;
    bool compared = false;
    Reading reading;
    try {
      compared = read(*folder, *slot, source, target, equal, reading);
    } catch (...) {
      equal = false;  // the controller reads the pair itself
    }
    lock.lock();
    if (compared) ++read_pairs_;
    // A failed or unequal read still ends as Read with `equal` false, so take returns nothing and
    // the controller reads the pair.
    slot->state = Folder::State::Read;
    slot->equal = equal;
    slot->source = std::move(source);
    slot->target = std::move(target);
    slot->reading = reading;
    --folder->in_flight_;
    // Both take and the folder's waits sleep on `read_`, so every one of them is woken.
    read_.notify_all();
  }
}

bool ReadAhead::read(Folder const& folder, Folder::Slot& slot, std::wstring& source,
                     std::wstring& target, bool& equal, Reading& reading) const {
  source = child_path(folder.source_dir_, slot.name);
  target = child_path(folder.target_dir_, slot.name);
  // Only two regular files (never a link, a device or a pipe) of the same size can turn out
  // equal.
  std::uint64_t size = 0;
  std::filesystem::file_time_type mtime;
  bool link = false;
  ChangeStamp source_now;
  ChangeStamp target_now;
  // `size` and `mtime` are overwritten by the second call; only the stamps' sizes are compared.
  if (!Utilities::FilesystemUtil::regular_entry(source, size, mtime, source_now, link) ||
      !Utilities::FilesystemUtil::regular_entry(target, size, mtime, target_now, link) ||
      source_now.size != target_now.size || source_now.size > options_.largest)
    return false;
  SettledPairs& settled = SettledPairs::instance();
  // A file whose change time lies within a second of the read's start could change again unseen by
  // its stamps, so that pair is left unread.
  reading.start = settled.now();
  std::int64_t const quiet_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        (reading.start - QUIET_TIME).time_since_epoch())
                                        .count();
  auto const quiet = [quiet_before](ChangeStamp const& stamp) {
    return stamp.ctime_ns < quiet_before;
  };
  if (!quiet(source_now) || !quiet(target_now)) return false;
  // The stamps taken during the read must still be quiet, or the bytes compared may not be the
  // ones that were stamped.
  equal =
      Utilities::FilesystemUtil::compare_content(source, target, &reading.source, &reading.target,
                                                 SettledPairs::settled_before(reading.start))
          .equal &&
      quiet(reading.source) && quiet(reading.target);
  // True means a comparison ran, whatever its outcome; work counts such pairs in `read_pairs_`.
  return true;
}

// Reading ahead needs content comparison of a tree item with an unencrypted target, both sides
// comparing content themselves, and no settled pairs known for the item.
bool reads_ahead(SyncItem const& item, Sides const& sides, bool compares) {
  return compares && item.type == SyncItemType::Tree && item.compare_items.content() &&
         !item.flags.encryptTarget && sides.source && sides.target &&
         sides.source->compares_content() && sides.target->compares_content() &&
         !SettledPairs::instance().knows(item.name);
}

}  // namespace KVO_Core
