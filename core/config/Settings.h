// The global options of the configuration file's "Settings" section, and the reading and
// writing of that section.
#pragma once

#include <array>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KVO_Core {

// How deleted and replaced files go away.
enum class DeleteMode : int { RecycleBin = 0, Permanent = 1 };

// Plain value; a default-constructed value holds the reset values.
struct Settings {
  KVO_Core::DeleteMode DeleteMode = KVO_Core::DeleteMode::RecycleBin;
  bool StartMinimzed = false;
  bool MinimizeInsteadOfClose = false;
  bool Autostart = false;
  bool StartSyncAtStart = false;
  bool ShowErrors = true;
  bool ShowWarnings = false;
  bool ShowInfos = false;
  std::wstring BackupProofPath;
  std::uint16_t RecycleBinDays = 0;   // 0 keeps bin entries for ever
  std::uint32_t TransferLimitKB = 0;  // KiB per second, 0 means no limit
  std::string Language;               // UTF-8
  std::string EncryptionRecipient;    // UTF-8
  // OAuth clients of the user's own ("PELLI_GOOGLE_CLIENT_ID", "PELLI_GOOGLE_CLIENT_SECRET",
  // "PELLI_MICROSOFT_CLIENT_ID", "PELLI_DROPBOX_APP_KEY"); empty: the environment's or the build's.
  std::string GoogleClientId;
  std::string GoogleClientSecret;
  std::string MicrosoftClientId;
  std::string DropboxAppKey;

  // Every field back to its reset value.
  void reset();

  bool operator==(Settings const&) const = default;
};

// The configuration's one Settings value, shared between threads: the configuration is read
// and written on one thread while a phone's pass and the controller read the settings on others.
// Every access takes the lock; readers get a copy.
class SharedSettings {
 public:
  Settings get() const;
  void set(Settings const& value);
  void reset();
  // Runs `change` on the held value under the lock (e.g. setting EncryptionRecipient alone).
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  Settings value_;
};

// The settings keys of the OAuth clients and the fields that hold them.
std::array<std::pair<wchar_t const*, std::string*>, 4> client_keys(Settings& settings);

// Reads a "Settings" subtree, starting from the reset values; a missing key takes its reset
// value and, for the four desktop flags, is added to `missing`. A bad number or a value that is
// not a text: with `refused`, the key keeps its reset value and the reason is added there;
// without, it throws (std::runtime_error).
Settings get_settings(boost::property_tree::wptree const& section,
                      std::vector<std::wstring>& missing,
                      std::vector<std::wstring>* refused = nullptr);
Settings get_settings(boost::property_tree::wptree const& section);

// The recycle bin's folder, process-wide: "<home>/.recyclebin" (".recyclebin" when no home
// directory is known) until the settings or a caller name another. Nothing is checked or created.
std::filesystem::path recycle_bin_path();
void set_recycle_bin_path(std::filesystem::path const& folder);
// "<home>/.recyclebin" for the home directory known now (".recyclebin" when none is).
std::filesystem::path default_recycle_bin_path();

// Reads the "Settings" member of the whole file's tree into `settings` and sets a non-empty
// "RecycleBinPath" as the recycle bin's folder. No member: nothing changes, true. Missing
// desktop flags take their defaults with one Info line naming them. A bad value costs its own
// key only, which keeps its reset value: one Error "config_settings_read_error" with the reason
// each, the reasons added to `refused`, the other values applied, false (the caller should then
// keep the section's raw subtree instead of writing `settings` back, so that the person's text
// stays).
bool read_settings_section(SharedSettings& settings, boost::property_tree::wptree const& root,
                           std::vector<std::wstring>* refused = nullptr);

// Appends the "Settings" member (keys in file order, all values texts, "RecycleBinPath" from
// recycle_bin_path()) to the whole file's tree. Never throws for a valid value.
void write_settings_section(Settings const& settings, boost::property_tree::wptree& root);

}  // namespace KVO_Core
