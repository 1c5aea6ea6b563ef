/*
 * Keeps the process-wide recycle bin folder under its own mutex and a lock-guarded shared Settings
 * value, and reads and writes the "Settings" section of a wide property tree. get_settings starts
 * from a default Settings and fills each field through values::value_or, handing it `refused`, so
 * a failed read either lands in that list with the field's fallback kept or escapes to the caller.
 * read_settings_section stores what get_settings returned, then logs defaulted keys, moves the bin
 * folder and logs each refused value. write_settings_section emits the keys in a fixed order,
 * taking "RecycleBinPath" from the bin folder and not from Settings.
 */
#include "core/config/Settings.h"

#include <boost/property_tree/ptree.hpp>
#include <exception>

#include "core/config/SectionValues.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

namespace values = section_values;
using boost::property_tree::wptree;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

// The mutex guards `path`: recycle_bin_path and set_recycle_bin_path both lock it before touching
// the path.
struct BinFolder {
  std::mutex mutex;
  std::filesystem::path path;
};

BinFolder& bin_folder() {
  // A function-local static is built once, on the first call, with thread-safe initialisation, so
  // the default comes from the home directory as it was at that first use.
  static BinFolder folder{{}, default_recycle_bin_path()};
  return folder;
}

}  // namespace

std::filesystem::path recycle_bin_path() {
  BinFolder& folder = bin_folder();
  std::lock_guard lock(folder.mutex);
  // Returns a copy taken under the lock, so a concurrent set_recycle_bin_path cannot hand a caller
  // a half-assigned path.
  return folder.path;
}

std::filesystem::path default_recycle_bin_path() {
  std::filesystem::path home = Utilities::FilesystemUtil::home_dir();
  // With home "/home/a" this gives "/home/a/.recyclebin"; with no home known it gives the relative
  // ".recyclebin", which resolves against the working directory.
  return home.empty() ? std::filesystem::path(".recyclebin") : home / ".recyclebin";
}

void set_recycle_bin_path(std::filesystem::path const& path) {
  BinFolder& folder = bin_folder();
  std::lock_guard lock(folder.mutex);
  folder.path = path;
}

// Assigning a value-initialised Settings resets every field, including the four OAuth client
// fields.
void Settings::reset() { *this = Settings{}; }

// Pointers into `s`, valid only while `s` lives; get_settings and write_settings_section both loop
// over this one list, so each key is spelled in one place.
std::array<std::pair<wchar_t const*, std::string*>, 4> client_keys(Settings& s) {
  return {{{L"PELLI_GOOGLE_CLIENT_ID", &s.GoogleClientId},
           {L"PELLI_GOOGLE_CLIENT_SECRET", &s.GoogleClientSecret},
           {L"PELLI_MICROSOFT_CLIENT_ID", &s.MicrosoftClientId},
           {L"PELLI_DROPBOX_APP_KEY", &s.DropboxAppKey}}};
}

Settings SharedSettings::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void SharedSettings::set(Settings const& value) {
  std::lock_guard lock(mutex_);
  value_ = value;
}

void SharedSettings::reset() {
  std::lock_guard lock(mutex_);
  value_.reset();
}

// Drops the missing-key list and passes no `refused`, so a bad value reaches the caller as an
// exception.
Settings get_settings(wptree const& section) {
  std::vector<std::wstring> missing;
  return get_settings(section, missing);
}

Settings get_settings(wptree const& section, std::vector<std::wstring>& missing,
                      std::vector<std::wstring>* refused) {
  Settings s;
  // Every field read goes through value_or with the same `refused` pointer, so the choice between
  // recording a failure and throwing is made in one place.
  auto const value = [&](auto fallback, auto const& read) {
    return values::value_or(refused, fallback, read);
  };
  // A flag that is neither "true" nor "false" is reported as any other bad value is.
  auto const desktop_flag = [&](wchar_t const* key) {
    // text_or_noted puts the key into `missing` when it is absent; the absent value reads as
    // "false".
    return value(false, [&] {
      return values::flag(values::text_or_noted(section, key, L"false", missing), key);
    });
  };
  auto const flag = [&](wchar_t const* key, bool fallback) {
    return value(fallback, [&] {
      // An absent key reads as the text of its fallback: ShowErrors absent gives "true", then
      // true. Unlike the desktop flags, it is not noted as missing.
      return values::flag(values::text_or(section, key, fallback ? L"true" : L"false"), key);
    });
  };
  auto const text = [&](wchar_t const* key) {
    return value(std::wstring{}, [&] { return values::text_or(section, key, L""); });
  };
  s.StartMinimzed = desktop_flag(L"StartMinimzed");
  s.MinimizeInsteadOfClose = desktop_flag(L"MinimizeInsteadOfClose");
  s.Autostart = desktop_flag(L"Autostart");
  s.StartSyncAtStart = desktop_flag(L"StartSyncAtStart");
  s.ShowErrors = flag(L"ShowErrors", true);
  s.ShowWarnings = flag(L"ShowWarnings", false);
  s.ShowInfos = flag(L"ShowInfos", false);
  // An absent key reads as "", which the empty-text test turns into RecycleBin.
  s.DeleteMode = value(DeleteMode::RecycleBin, [&] {
    std::wstring const mode = values::text_or(section, L"DeleteMode", L"");
    if (mode == L"Permanent") return DeleteMode::Permanent;
    if (mode.empty() || mode == L"RecycleBin") return DeleteMode::RecycleBin;
    // Read as the default without a word, a mistyped "Permanent" would keep what the person
    // wanted gone, and a mistyped bin mode could not be told from it.
    throw std::runtime_error(Utilities::translation::translate_utf8(
        "config_value_unknown",
        {"DeleteMode", wstring_to_string(mode), "\"Permanent\", \"RecycleBin\""}));
  });
  s.BackupProofPath = text(L"BackupProofPath");
  // `s` is default-constructed, so the fallback here is still the reset value 0; an absent key
  // reads as "0" and gives the same.
  s.RecycleBinDays = value(s.RecycleBinDays, [&] {
    return values::to_uint16(values::text_or(section, L"RecycleBinDays", L"0"), L"RecycleBinDays");
  });
  s.TransferLimitKB = value(s.TransferLimitKB, [&] {
    return values::to_uint32(values::text_or(section, L"TransferLimitKB", L"0"),
                             L"TransferLimitKB");
  });
  s.Language = wstring_to_string(text(L"Language"));
  s.EncryptionRecipient = wstring_to_string(text(L"EncryptionRecipient"));
  // An absent client key reads as "", leaving that field empty.
  for (auto const& [key, field] : client_keys(s)) *field = wstring_to_string(text(key));
  return s;
}

bool read_settings_section(SharedSettings& settings, wptree const& root,
                           std::vector<std::wstring>* refused) {
  auto found = root.find(L"Settings");
  // No "Settings" member: neither the shared value nor the bin folder is touched, and the result
  // is true.
  if (found == root.not_found()) return true;
  std::vector<std::wstring> missing;
  std::vector<std::wstring> bad;
  // Passing `bad` means get_settings records refused values there and keeps reset values instead
  // of throwing.
  Settings const read = get_settings(found->second, missing, &bad);
  // Settings has no field for the bin folder, so it is read here on its own; a bad value joins
  // `bad` and leaves `bin` empty.
  std::wstring const bin = values::value_or(
      &bad, std::wstring{}, [&] { return values::text_or(found->second, L"RecycleBinPath", L""); });
  // The shared value is replaced before any logging, so the reasons logged below describe settings
  // already in effect.
  settings.set(read);
  values::log_defaulted(Utilities::translation::translate("config_where_section", {L"Settings"}),
                        missing);
  // An empty or absent "RecycleBinPath" keeps the current folder; it does not go back to
  // default_recycle_bin_path().
  if (!bin.empty()) set_recycle_bin_path(Utilities::to_path(bin));
  for (std::wstring const& reason : bad)
    Utilities::log_error(Utilities::translation::translate_utf8("config_settings_read_error"),
                         wstring_to_string(reason));
  // Reasons are appended, so a caller's earlier entries in `refused` stay.
  if (refused) refused->insert(refused->end(), bad.begin(), bad.end());
  // Only refused values make this false; missing desktop flags, which were only defaulted, do not.
  return bad.empty();
}

void write_settings_section(Settings const& s, wptree& root) {
  using Utilities::util::to_string;
  wptree section;
  values::append(section, L"StartMinimzed", to_string(s.StartMinimzed));
  values::append(section, L"MinimizeInsteadOfClose", to_string(s.MinimizeInsteadOfClose));
  values::append(section, L"Autostart", to_string(s.Autostart));
  values::append(section, L"StartSyncAtStart", to_string(s.StartSyncAtStart));
  values::append(section, L"ShowErrors", to_string(s.ShowErrors));
  values::append(section, L"ShowWarnings", to_string(s.ShowWarnings));
  values::append(section, L"ShowInfos", to_string(s.ShowInfos));
  values::append(section, L"DeleteMode",
                 s.DeleteMode == DeleteMode::Permanent ? L"Permanent" : L"RecycleBin");
  // Comes from the process-wide folder, so a folder set by a caller is written even if this file
  // never named it.
  values::append(section, L"RecycleBinPath", Utilities::from_path(recycle_bin_path()));
  values::append(section, L"BackupProofPath", s.BackupProofPath);
  values::append(section, L"RecycleBinDays", std::to_wstring(s.RecycleBinDays));
  values::append(section, L"TransferLimitKB", std::to_wstring(s.TransferLimitKB));
  values::append(section, L"Language", string_to_wstring(s.Language));
  values::append(section, L"EncryptionRecipient", string_to_wstring(s.EncryptionRecipient));
  // Written only when set: most files never name a client of their own.
  Settings copy = s;
  for (auto const& [key, field] : client_keys(copy))
    if (!field->empty()) values::append(section, key, string_to_wstring(*field));
  // push_back appends; any "Settings" member already in `root` is left where it is.
  root.push_back({L"Settings", std::move(section)});
}

}  // namespace KVO_Core
