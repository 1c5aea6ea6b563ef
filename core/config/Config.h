// The process-wide configuration: where the file lives, reading and writing it, noticing that
// it changed on disk, and the registries of sync items, remote accounts and paired devices.
//
// Each registry has its own mutex, held for one operation only and never together with another
// registry's; every result is a copy. Reads and writes of the file are serialised by a mutex of
// their own, taken before any registry mutex and after the configuration's lock (ConfigLock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/config/Accounts.h"
#include "core/config/FileStamp.h"
#include "core/config/Settings.h"
#include "core/config/SyncItem.h"

namespace Utilities::json {
class NodeWriter;
}

namespace KVO_Core {

namespace json_read {
struct Member;
}

// How a list section holds its entries: {"Syncitem": {..}, "Syncitem": {..}}, [{..}, {..}] or
// {"Syncitem": [{..}, {..}]} (likewise "SshAccount", "Device"). A write keeps the file's form.
enum class ListForm { RepeatedKey, Array, KeyedArray };

// A part of the file the last read could not use, beside the items (RefusedItem): a value of
// "Settings" or "Logging", whose key keeps its default, or an entry of "SshAccounts" or
// "Devices", which is left out. Each stays in the file as written and needs the person's mend.
struct RefusedPart {
  enum class Kind { Value, Account, Device };
  Kind kind;
  std::wstring name;    // the section as the log names it; the entry's name or id (may be empty)
  std::wstring reason;  // translated
};

class Config {
 public:
  // The one configuration, made empty on first use (or after unload); never null.
  static Config* instance();
  // A configuration is installed.
  static bool exists();
  // Resets, uninstalls and destroys the configuration; no other thread may use it meanwhile.
  static void unload();

  // Settings to their defaults and the three lists emptied, one after the other. The served
  // phones' accounts, the path, the stamp and the flags stay.
  void reset();

  // "$HOME/Library/Application Support/pellimoravin/pellimoravin.json" ("pellimoravin.json"
  // without HOME). Moves "$HOME/pellimoravin.json" there once when no file is there yet; never
  // replaces an existing file.
  static std::wstring get_root_pathname();
  // Names the configuration file (the one file_changed_on_disk watches).
  void pathname(std::wstring_view path);
  // The path named by pathname; empty until then.
  std::wstring config_path() const;

  // Replaces the whole configuration by the file's content; false (and an empty configuration)
  // when the file is missing, unreadable, holds no members or a list section that is no list. A
  // file missing at the first reading gives one Info line naming the path to create; the other
  // cases FatalError lines. Entries and sections that cannot be read are skipped with a line and
  // kept aside verbatim for write; keys the reader does not know are named at Warning and kept
  // for write with their entry or section.
  bool read(std::wstring_view path);
  // Writes the whole configuration durably (temporary file, fsync, rename, fsync of the folder)
  // with mode 0600. Holds the configuration's lock (ConfigLock.h) from its test for a change to
  // the rename, waiting up to 10 s for it (Error line, false, when it does not come). Refuses
  // (Error line, false) to replace a file that changed on disk since it was last read or
  // written here. On any failure (FatalError
  // "config_write_error", e.g. a password that cannot be encrypted) the old file stays as it was.
  bool write(std::wstring const& path);
  // The named file's last-write time, size, inode or device differs from when it was last read
  // or written here (a file that appeared or vanished counts too).
  bool file_changed_on_disk() const;

  // Set by every change of a registry (but loading), cleared by a successful read or write.
  bool modified() const { return modified_.load(); }
  void set_modified() { modified_.store(true); }
  // True only after a successful read.
  bool loaded() const { return loaded_.load(); }
  // The last read found a password in plain text (each named at Warning); cleared by a
  // successful write, which stores it encrypted.
  bool holds_plain_passwords() const { return plain_passwords_.load(); }

  // The global settings; readers take copies (settings.get()).
  SharedSettings settings;

  // Sync items (items_mutex).
  std::vector<SyncItem> syncitems() const;
  // A copy of the item at index; none (Error line) for an index not below the count.
  std::optional<SyncItem> item(std::size_t index) const;
  // Appends a copy.
  void add(SyncItem const& item, bool loading);
  // Replaces the item at index; false (Error line, nothing changed) for a bad index.
  bool set(std::size_t index, SyncItem const& item);
  // Deletes the item's state and status files and the item; false (Error line) for a bad index.
  bool remove(std::size_t index);
  bool erase_by_name(std::wstring const& name);
  // First item whose source (true) or target (false) text equals path; a missing side is "".
  std::optional<SyncItem> find(std::wstring const& path, bool source) const;
  std::optional<SyncItem> find_by_name(std::wstring const& name) const;
  bool update_by_name(std::wstring const& name, SyncItem const& item);
  void refresh_last_sync(std::wstring const& name);
  void record_last_run(std::wstring const& name, LastRun const& run);
  bool update_ssh_account_references(std::string const& old_name, SshAccount const& account);
  bool ssh_account_referenced_by_any_item(std::string const& account_name) const;
  // The named file as it stands (read again when it changed since it was last read or written
  // here, parsed once per change of it) holds no entry of the item's name with its source and
  // target. False while the file cannot be read or understood, and when no file is named: an
  // item is gone only when a file says so.
  bool file_lacks_item(SyncItem const& item) const;
  // Installed, loaded and holding at least one item.
  static bool sync_possible();
  // The entries of the last read that could not be used, in file order (items_mutex). Where
  // several have one name, `nth` counts among them from 0, in file order.
  void refuse(RefusedItem const& item);
  std::vector<RefusedItem> refused_items() const;
  std::optional<RefusedItem> find_refused(std::wstring const& name, std::size_t nth = 0) const;
  // How many refused entries have that name.
  std::size_t refused_named(std::wstring const& name) const;
  // The refused entry of that name as the file holds it; none when there is none.
  std::optional<boost::property_tree::wptree> refused_entry(std::wstring const& name,
                                                            std::size_t nth = 0) const;
  // Puts the usable item in the place of the refused entry of that name, which is then dropped;
  // false when there is none.
  bool mend_refused(std::wstring const& name, SyncItem const& item, std::size_t nth = 0);
  // Drops the refused entry of that name and, unless a usable item or another entry has that
  // name, the state and status files of its name; false when there is none.
  bool erase_refused(std::wstring const& name, std::size_t nth = 0);
  // The values and the account and device entries the last read could not use, in the order it
  // met them.
  std::vector<RefusedPart> refused_parts() const;

  // Accounts (accounts_mutex).
  void add(SshAccount const& account, bool loading);
  std::optional<SshAccount> ssh_account_at(std::size_t index) const;
  std::vector<SshAccount> ssh_accounts_snapshot() const;
  bool remove_ssh_account(std::size_t index);
  bool update_ssh_account(std::size_t index, SshAccount const& account);
  // Runs `change` on the first account of that name under the accounts' lock, so that nothing
  // can come between its test of the account and its change; true (and modified) when it
  // returned true, false when no account has the name.
  bool update_ssh_account_by_name(std::string const& name,
                                  std::function<bool(SshAccount&)> const& change);
  // A configured account, else a served phone's account, else a paired device made into an
  // account (name = id, its host key, port 22); none otherwise.
  std::optional<SshAccount> find_ssh_account_by_name(std::string const& name) const;

  // Devices and served phones' accounts (devices_mutex).
  void add(Device const& device, bool loading);
  std::optional<Device> find_device(std::string const& id) const;
  std::vector<Device> devices_snapshot() const;
  bool update_device(Device const& device);
  bool remove_device(std::string const& id);
  std::optional<SshAccount> device_account(std::string const& name) const;
  void set_device_account(SshAccount const& account);
  void clear_device_account(std::string const& name);

  Config(Config const&) = delete;
  Config& operator=(Config const&) = delete;
  ~Config();

 private:
  // What the read could not use, so that a write does not silently drop it.
  struct Leftovers;

  Config();
  static void init_singleton();

  // The file's top-level members; false when there is none.
  bool interpret_json(std::vector<json_read::Member> const& top);
  // Notes the values of the section (as its key names it) that the read could not use.
  void note_refused_values(std::wstring const& section, std::vector<std::wstring> const& reasons);
  // Keeps the unknown members of the sections read as a whole, and the unknown sections.
  void keep_unknown_sections(boost::property_tree::wptree const& sections);
  bool read_ssh_accounts(std::vector<json_read::Member> const& entries);
  // The path of the file last read or written.
  std::wstring stamp_path() const;
  // Logs the Warning line and notes a plain password for holds_plain_passwords.
  void note_plain_password(std::wstring const& line);
  bool read_devices(std::vector<json_read::Member> const& entries);
  void read_sync_items(std::vector<json_read::Member> const& entries);
  // The whole file as it is to be written, about `expected_size` bytes long.
  std::string file_text(std::size_t expected_size) const;
  void write_ssh_accounts(Utilities::json::NodeWriter& root) const;
  void write_devices(Utilities::json::NodeWriter& root) const;
  void write_sync_items(Utilities::json::NodeWriter& root) const;
  // A usable item has the name (items_mutex held).
  bool usable_locked(std::wstring const& name) const;
  void erase_item_locked(std::size_t index);
  RefusedItem refused_copy(RefusedItem const& item) const;
  // The index of the nth refused entry of that name (items_mutex held); none when none.
  std::optional<std::size_t> refused_index_locked(std::wstring const& name, std::size_t nth) const;
  // Drops the refused entry and its kept text (file_mutex and items_mutex held).
  void drop_refused_locked(std::size_t index);
  void log_bad_index(std::size_t index, std::size_t count) const;

  mutable std::mutex items_mutex;
  std::vector<SyncItem> items;
  std::vector<RefusedItem> refused;
  mutable std::mutex accounts_mutex;
  std::vector<SshAccount> accounts;
  mutable std::mutex devices_mutex;
  std::vector<Device> devices;
  std::map<std::string, SshAccount> device_accounts;

  // Serialises read and write; the leftovers belong to it.
  mutable std::mutex file_mutex;
  std::unique_ptr<Leftovers> leftovers;
  std::size_t text_size_ = 0;           // of the file last read or written, to size the next write
  std::set<std::string> said_by_read_;  // the warnings and errors the last read logged

  // The entries that file_lacks_item last found in the file, with what told the file apart then;
  // no entries when its list could not be taken (file_mutex).
  struct EntrySides {
    std::wstring name;
    std::wstring source;
    std::wstring target;
  };
  struct EntriesOnDisk {
    std::wstring path;
    FileStamp stamp;
    std::int64_t ctime_ns = 0;  // an edit in place that sets the time back still changes it
    std::optional<std::vector<EntrySides>> entries;
  };
  mutable std::optional<EntriesOnDisk> entries_on_disk_;
  // The entries of the file's text; none when the reader cannot take its list. Throws where the
  // text is no JSON it can read.
  static std::optional<std::vector<EntrySides>> entries_in(std::string const& bytes);

  mutable std::mutex stamp_mutex;
  std::wstring config_path_;
  std::wstring stamp_path_;  // the file file_stamp describes
  FileStamp file_stamp;

  std::atomic<bool> modified_{false};
  std::atomic<bool> loaded_{false};
  std::atomic<bool> plain_passwords_{false};

  static std::unique_ptr<Config> instance_;
  static std::mutex instance_mutex_;
};

// The account named by the text before the path's first colon; a default account (empty texts,
// port 22) when there is no colon after the first character or no such account.
SshAccount get_account(std::wstring const& path);

// The next line that is neither empty nor begins with "//"; empty at the end of the stream.
std::wstring getline(std::wifstream& stream);

}  // namespace KVO_Core
