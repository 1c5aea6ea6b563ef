// The record of the staging files and unfinished uploads the service has under way for one item:
// each is noted before it is made and cleared once it is placed or removed, so that after a kill
// or a crash the next pass removes exactly what the service made, and never a user's file that
// only looks alike.
//
// The record is a journal of lines appended with one write each ("+" notes, "-" clears), which a
// killed process cannot lose; it is written anew durably when a pass opens and closes it. A torn
// or garbled line names nothing: whatever it was about is left alone.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace Utilities::staging {

enum class Kind : char {
  Local = 'L',   // a local staging file
  Remote = 'R',  // a staging file on a remote side ("account:/path")
  Upload = 'U',  // a multipart upload to the remote path, with the store's upload id
  // A remote staging file asked for and not yet confirmed: the server may have made it, or
  // refused it because a user's file has that name. Only an empty file is ever removed.
  Opening = 'O',
  // A remote file moved aside ("<path>.old<n>.kvo-part") while a new one takes its name: it goes
  // once the name is taken, and takes its name back while the name is missing.
  Aside = 'A',
  // A multipart upload to the remote path about to be asked for: its id is not known yet, so
  // the open uploads of that key are aborted.
  Starting = 'S',
  // A local staging file no longer at the path it was made under (a folder above it was renamed
  // meanwhile), known by "DEVICE:INODE" in `upload`: removed where a pass meets it.
  Lost = 'M',
};

struct Entry {
  Kind kind = Kind::Local;
  std::wstring path;
  std::string upload;  // Upload: the store's id; Lost: "DEVICE:INODE"
  auto operator<=>(Entry const&) const = default;
};

class Record {
 public:
  // Reads what the record at `file` still names and opens it for appending (created 0600). A
  // record that cannot be opened notes nothing: copies go on, and a leftover of theirs stays.
  explicit Record(std::filesystem::path file);
  // Writes the record anew with what is still noted; removes it when nothing is.
  ~Record();
  Record(Record const&) = delete;
  Record& operator=(Record const&) = delete;

  // The entries noted and not cleared when the record was read.
  std::vector<Entry> const& left() const { return left_; }
  // Replaces the record durably with `kept` (the entries of left() still in place) and what was
  // noted since it was read; nothing while another process has the record open. Throws
  // std::system_error when it cannot be written.
  void settle(std::vector<Entry> const& kept);

  // Notes an entry before what it names is made (synced to disk when `durable`); false when it
  // could not be noted.
  bool note(Entry const& entry, bool durable = false);
  // Notes that what the entry names is gone or placed.
  void clear(Entry const& entry);

  // While one lives, clears are gathered and written with one write when the last one goes: a
  // clear lost to a kill in between names only what is placed or gone already. Null: nothing is
  // held.
  class Clears {
   public:
    explicit Clears(Record* record);
    ~Clears();
    Clears(Clears const&) = delete;
    Clears& operator=(Clears const&) = delete;

   private:
    Record* record_;
  };
  // Noted and not cleared, since the record was read or before.
  bool holds(Entry const& entry) const;
  // Removes the file at `path` when it is a lost staging file (Kind::Lost) of this record, and
  // clears that entry; false when it is none.
  bool remove_if_lost(std::filesystem::path const& path);

  // Whether no other process has the record open: only then are leftovers cleared and the record
  // written anew, since what it names may be another process's copies under way. While true, a
  // record opened by another process waits until the object goes (or shared() is called).
  bool alone();
  // Lets other processes open the record again after alone().
  void shared();

 private:
  // Holds the record's file shared, opened; owns nothing when it cannot be opened.
  std::shared_lock<std::shared_mutex> opened();
  // Expects the file held.
  bool write_line(std::string const& line, bool durable);
  bool append(std::string const& line, bool durable);
  // Expects the file held alone.
  void open();
  // Writes the clears held so far. Expects the file held alone and mutex_ held.
  void write_held_alone();

  std::filesystem::path file_;
  // Beside the record: every process that has it open holds a shared lock on it.
  std::filesystem::path lock_path_;
  platform::FileDescriptor lock_;
  platform::FileDescriptor out_;
  std::vector<Entry> left_;
  std::vector<Entry> open_;           // noted since the record was read (and left_ until settled)
  std::atomic<bool> written_{false};  // lines were appended since it was last written anew
  int holding_ = 0;                   // Clears alive
  std::string held_;                  // their clear lines not written yet
  // Guards the entries and the held lines; taken after file_mutex_, never before it.
  mutable std::mutex mutex_;
  // Guards out_: shared while lines are appended (O_APPEND keeps each one whole, so copies note
  // theirs side by side), alone while it is opened, closed or written anew.
  std::shared_mutex file_mutex_;
};

// The calling thread's record: what copies note their staging names in. None outside a pass.
Record* current();

// Makes `record` the calling thread's for the object's life; nestable.
class Using {
 public:
  explicit Using(Record& record);
  ~Using();
  Using(Using const&) = delete;
  Using& operator=(Using const&) = delete;

 private:
  Record* previous_;
};

// Notes an entry in the calling thread's record (if any) and clears it when it goes, unless kept.
class Noted {
 public:
  explicit Noted(Entry entry, bool durable = false);
  ~Noted();
  Noted(Noted const&) = delete;
  Noted& operator=(Noted const&) = delete;

  // What the entry names may still exist: it stays noted for the next pass to clear.
  void keep() { record_ = nullptr; }
  // Notes `entry` in its place; the old one is cleared only once the new one is noted.
  void replace(Entry entry);

 private:
  Entry entry_;
  Record* record_;
};

// The record of the item whose state file is `state_file`: beside it, named alike.
std::filesystem::path record_path(std::filesystem::path const& state_file);

}  // namespace Utilities::staging
