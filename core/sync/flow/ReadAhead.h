// Reading file pairs ahead of the walk: while the controller works through a folder of an item
// that compares content, a few worker threads look up and compare the next pairs of its listing.
// A worker only reads: it never logs, reports, writes or touches the item's state. When a worker
// found a pair equal (two regular files, opened without following a link, neither changed in the
// second before the reading), the controller takes what the worker saw of them for its own
// instead of looking the files up again: the pair is decided as it stood when the worker read it, a
// moment earlier in the same pass, and a change after that is found by the next pass, as one made
// right after the controller's own look-up would be. Anything else (no reading yet, unequal, an
// error) is looked up and read again by the controller itself, so every decision, message and log
// line stays the controller's own. Where the item knows settled pairs (SettledPairs), a worker
// looks the two files up and asks those first: a pair found there unchanged is equal without a
// reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/SyncItem.h"
#include "core/sync/flow/WorkerPool.h"
#include "core/sync/sides/Place.h"
#include "platform/FileDescriptor.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

class ReadAhead {
 public:
  using ChangeStamp = Utilities::FilesystemUtil::ChangeStamp;
  using Clock = std::chrono::system_clock;

  struct Options {
    unsigned workers = 4;
    // How many files of the listing the workers may run ahead of the controller.
    std::size_t window = 48;
    // Pairs larger than this are left to the controller: reading one the controller then
    // never asks for costs too much.
    std::uint64_t largest = 64ull << 20;
    // How long the controller watches for a reading under way to end before it sleeps until
    // woken: a reading ends within microseconds, and a sleep and its wake-up cost more. None
    // where the watching would take a processor a worker needs.
    std::chrono::microseconds watch{0};
    // For tests: when set, every folder is read ahead to its end before the controller goes on,
    // and then this runs on the controller's thread with the source folder.
    std::function<void(std::wstring const& source_dir)> folder_read;
    // The item whose settled pairs (SettledPairs) a worker looks up before it reads a pair: one
    // found there is equal without a reading. Empty: every pair is read.
    std::wstring settled_item;
  };

  // An equal reading the controller may take for its own.
  struct Reading {
    ChangeStamp source;  // as opened
    ChangeStamp target;
    Clock::time_point start;  // when the reading began (SettledPairs' clock)
    bool settled = false;     // found among the item's settled pairs: nothing was read
  };

  // The files of one folder pair to read ahead, in listing order: a file's position in the
  // listing and its name in both folders.
  struct File {
    std::size_t position;
    std::wstring name;
  };

  // The two folders, opened for the workers to look their files up by name alone; a folder that
  // did not open is looked up by path.
  struct OpenPair {
    platform::FileDescriptor source;
    platform::FileDescriptor target;
  };
  static std::shared_ptr<OpenPair const> open_pair(std::wstring const& source_dir,
                                                   std::wstring const& target_dir);

  // The controller's side of one folder while its entries are walked. Folders nest (a subfolder
  // is walked in the middle of its parent's listing): only the innermost is read ahead, and its
  // parent resumes when it ends. Ending a folder drops its unread files and waits for the
  // readings under way (one file pair per worker at most).
  class Folder {
   public:
    Folder(ReadAhead& owner, std::wstring source_dir, std::wstring target_dir,
           std::vector<File> files);
    ~Folder();
    Folder(Folder const&) = delete;
    Folder& operator=(Folder const&) = delete;

    // The controller has come to the entry at this listing position; files before it are
    // dropped and the workers may read up to the window beyond it.
    void reach(std::size_t position);

   private:
    friend class ReadAhead;
    enum class State : int { Pending, Reading, Read, Dropped };
    // A slot leaves Pending under the owner's mutex. Its worker fills in the reading before
    // it makes it Read, and from then on only the controller touches it, without the lock.
    struct Slot {
      std::size_t position = 0;
      std::wstring name;
      std::atomic<State> state = State::Pending;
      bool equal = false;
      std::wstring source;  // the paths as read
      std::wstring target;
      Reading reading;
      // Frees the texts of a slot the controller has passed: a folder of a million files would
      // otherwise hold all of them to its end.
      void release() {
        name = {};
        source = {};
        target = {};
      }
    };

    // Drops the unread files, waits for the readings under way and gives the workers back to
    // the enclosing folder.
    void leave();

    ReadAhead& owner_;
    Folder* enclosing_;
    std::wstring source_dir_;
    std::wstring target_dir_;
    // Held only while the folder is the innermost, as the walk holds its folders, so that a deep
    // tree does not use up descriptors; under the owner's mutex. A worker keeps what it took
    // open until its readings end.
    std::shared_ptr<OpenPair const> open_;
    std::vector<Slot> slots_;
    // The first slot the controller has not passed: the controller alone moves it, and workers
    // start no slot behind it.
    std::atomic<std::size_t> cursor_ = 0;
    std::size_t reached_ = 0;  // the controller's own
    std::size_t next_ = 0;     // the first slot no worker has taken
    std::size_t in_flight_ = 0;
  };

  // Workers start with the first folder that has files to read.
  explicit ReadAhead(Options options = defaults());
  // Stops the workers and joins them; every Folder must have ended.
  ~ReadAhead();
  ReadAhead(ReadAhead const&) = delete;
  ReadAhead& operator=(ReadAhead const&) = delete;

  // A worker for each usable processor but the controller's (at most 8; on two processors or
  // fewer, one each), and a watch of 50 µs where a processor is left over.
  static Options defaults();

  // The reading of the pair the controller is at, when a worker found it equal; the pair's
  // reading is used up either way. A reading under way is waited for: the controller would read
  // the same files otherwise.
  std::optional<Reading> take(std::wstring const& source, std::wstring const& target);

  // Pairs whose content the workers read, and readings the controller took.
  std::uint64_t pairs_read() const;
  std::uint64_t readings_taken() const;

 private:
  // Which file systems keep change times, asked once for each device by a worker in its pass (a
  // device number names one mounted file system while it is mounted).
  class KeptChangeTimes {
   public:
    bool operator()(int fd, std::uint64_t device);

   private:
    std::vector<std::pair<std::uint64_t, bool>> devices_;
  };

  void work();
  // The slot's state once its reading ended, or Reading still after the watch.
  Folder::State watched(std::atomic<Folder::State> const& state) const;
  // The end of the folder's slots that workers may take now; under the mutex.
  std::size_t window_end(Folder const& folder) const;
  // The next slot of the innermost folder within the window; null when there is none.
  Folder::Slot* next_slot(Folder*& folder);
  // Whether the pair, looked up without following links, is one of the item's settled pairs.
  bool settled(OpenPair const* open, std::wstring const& source, std::wstring const& target,
               std::string const& name, Reading& reading) const;
  // Compares the slot's pair unless it cannot turn out equal or is settled; false when nothing
  // was read.
  bool read(Folder const& folder, OpenPair const* open, Folder::Slot& slot, std::wstring& source,
            std::wstring& target, bool& equal, Reading& reading, KeptChangeTimes& kept) const;

  Options const options_;
  // Fewer workers, taking several slots at once, where they only look settled pairs up.
  unsigned const worker_count_;
  std::size_t const batch_;
  mutable std::mutex mutex_;
  std::condition_variable read_;  // the controller waits for a reading
  Folder* current_ = nullptr;
  std::uint64_t read_pairs_ = 0;
  std::atomic<std::uint64_t> taken_ = 0;
  WorkerPool workers_{mutex_};
};

// The item's walk reads pairs ahead: a tree item of two local sides whose comparison reads
// content (an encrypted target does not), in a pass that compares. Where pairs of it are
// remembered as settled, the workers look those up instead of reading them.
bool reads_ahead(SyncItem const& item, PlacePair const& sides, bool compares);

}  // namespace KVO_Core
