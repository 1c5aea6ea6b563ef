// Reading and writing the configuration file as a whole.
#include <algorithm>
#include <optional>
#include <system_error>
#include <tuple>

#include "core/config/AccountsSection.h"
#include "core/config/Config.h"
#include "core/config/ConfigLeftovers.h"
#include "core/config/ConfigLock.h"
#include "core/config/EntryTexts.h"
#include "core/config/JsonDepth.h"
#include "core/config/JsonRead.h"
#include "core/config/KnownKeys.h"
#include "core/config/ListSections.h"
#include "core/config/LoggingSetup.h"
#include "core/config/PasswordCrypto.h"
#include "core/config/SectionValues.h"
#include "core/config/Settings.h"
#include "core/config/StaleTemporaries.h"
#include "core/config/StampedReplace.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Json.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

using Tree = boost::property_tree::wptree;
using entry_texts::plain_password;
using json_read::Member;
using list_sections::is_list_section;
using list_sections::list_entries;
using Utilities::LogLevel;
using Utilities::translation::translate;
using Utilities::translation::translate_utf8;
using Utilities::util::string_to_wstring;

// Another writer holds the lock for one reading and writing of the file, well below this.
constexpr std::chrono::seconds WRITE_PATIENCE{10};

// Far above any real configuration (10,000 items take about 10 MiB), far below memory trouble.
constexpr std::uintmax_t MAX_FILE_SIZE = std::uintmax_t{256} << 20;

// A Logging section kept as written, its typed password in the stored form.
Tree with_password_encrypted(Tree section) {
  if (!plain_password(section, L"SmtpPassword")) return section;
  auto const found = section.find(L"SmtpPassword");
  found->second.put_value(string_to_wstring(passwordcrypto::encrypt_or_throw(
      Utilities::util::wstring_to_string(found->second.data()), password_key_file_path(), "SMTP")));
  return section;
}

// The file's top-level members with their values still as text, pointing into `bytes`, which
// gets the file's content; none when the file is unreadable or is no readable JSON, after one
// FatalError line that says where and what to do. The whole text is checked here, so that what
// is parsed later cannot fail.
std::optional<std::vector<Member>> top_members(std::wstring const& path, std::string& bytes) {
  try {
    std::error_code size_error;
    auto size = std::filesystem::file_size(Utilities::to_path(path), size_error);
    if (!size_error && size > MAX_FILE_SIZE) {
      throw std::runtime_error("file larger than " + std::to_string(MAX_FILE_SIZE >> 20) + " MiB");
    }
    bytes = Utilities::FilesystemUtil::read_file_bytes(Utilities::to_path(path));
    check_json_depth(std::string_view(bytes));
    return json_read::members(bytes);
  } catch (json_read::SyntaxError const& error) {
    // The parser knows no file name: the user needs the file, the line and the column.
    Utilities::log_at(LogLevel::FatalError,
                      translate("config_syntax_error", {path, std::to_wstring(error.line()),
                                                        std::to_wstring(error.column()),
                                                        string_to_wstring(error.message())}));
  } catch (std::exception const& error) {
    Utilities::log_at(LogLevel::FatalError,
                      translate("config_file_unreadable", {path, string_to_wstring(error.what())}));
  }
  return std::nullopt;
}

// A "Settings" section the read could not use, with the values changed in memory since (such
// as a new encryption recipient) put in.
Tree kept_settings(Tree kept, Settings const& at_read, Settings const& now) {
  Tree before, after;
  write_settings_section(at_read, before);
  write_settings_section(now, after);
  Tree const& old_values = before.get_child(L"Settings");
  for (auto const& [key, value] : after.get_child(L"Settings")) {
    if (old_values.get_child(key).data() == value.data()) continue;
    auto found = kept.find(key);
    if (found == kept.not_found()) {
      kept.push_back({key, value});
    } else {
      found->second = value;
    }
  }
  return kept;
}

}  // namespace

bool Config::read(std::wstring_view path_view) {
  std::lock_guard file_lock(file_mutex);
  // What every reading finds again is told once in the half hour; a mistake made again after a
  // fix is told at once.
  Utilities::RepeatsOfWork const findings(said_by_read_);
  std::wstring path(path_view);
  bool const was_loaded = loaded_;
  reset();
  loaded_ = false;
  plain_passwords_ = false;
  *leftovers = Leftovers{};
  // Taken before parsing: a change made while we read is seen by the next check.
  FileStamp stamp = file_stamp_of(Utilities::to_path(path));
  {
    std::lock_guard lock(stamp_mutex);
    file_stamp = stamp;
    stamp_path_ = path;
  }
  bool const exists = Utilities::FilesystemUtil::file_exists(path);
  if (!exists) {
    // A first start has no file yet: that is no failure, only what to do next.
    if (!was_loaded) {
      Utilities::log_at(LogLevel::Info, translate("config_file_to_create", {path}));
      return false;
    }
    Utilities::log_at(LogLevel::FatalError, translate("config_file_not_exist"), path);
  }
  std::string bytes;  // the members' texts point into it
  std::optional<std::vector<Member>> const top =
      exists ? top_members(path, bytes) : std::vector<Member>{};
  bool const interpreted = top && interpret_json(*top);
  text_size_ = bytes.size();
  if (interpreted) {
    modified_ = false;
    loaded_ = true;
    return true;
  }
  reset();
  *leftovers = Leftovers{};
  // A file that could not be read at all has had its one line already.
  if (top) Utilities::log_fatal(translate_utf8("config_not_readable"));
  return false;
}

std::wstring Config::stamp_path() const {
  std::lock_guard lock(stamp_mutex);
  return stamp_path_;
}

void Config::note_plain_password(std::wstring const& line) {
  Utilities::log_at(LogLevel::Warning, line);
  plain_passwords_ = true;
}

bool Config::interpret_json(std::vector<Member> const& top) {
  if (top.empty()) {
    Utilities::log_fatal(translate_utf8("config_read_error"));
    return false;
  }
  std::vector<std::wstring> top_keys;
  for (auto const& member : top) top_keys.push_back(member.key);
  known_keys::warn_unknown(top_keys, known_keys::Section::File, translate("config_where_file"));
  Tree tree;  // the sections read as a whole
  for (auto const& [key, text, entries] : top) {
    if (is_list_section(key)) continue;
    Tree value = json_read::parse(text);
    tree.push_back(Tree::value_type(key, Tree()))->second.swap(value);
  }
  // A section that holds a mistake is written back as the person wrote it.
  bool settings_mistaken = false;
  bool logging_mistaken = false;
  for (auto const& [key, section, mistaken] :
       {std::tuple{L"Settings", known_keys::Section::Settings, &settings_mistaken},
        {L"Logging", known_keys::Section::Logging, &logging_mistaken}}) {
    auto found = tree.find(key);
    if (found == tree.not_found()) continue;
    std::wstring const where = translate("config_where_section", {key});
    known_keys::warn_unknown(found->second, section, where);
    // Not read, and what it says would silently not hold: an error, as a bad value is.
    for (std::wstring const& reason : known_keys::keys_in_another_case(found->second, section)) {
      Utilities::log_at(LogLevel::Error, where + L": " + reason);
      note_refused_values(key, {reason});
      *mistaken = true;
    }
  }
  std::vector<std::wstring> refused;
  if (!read_settings_section(settings, tree, &refused)) settings_mistaken = true;
  note_refused_values(L"Settings", refused);
  if (settings_mistaken) {
    leftovers->settings = tree.get_child(L"Settings");
    leftovers->settings_read = settings.get();
  }
  refused.clear();
  if (!read_logging_section(tree, password_key_file_path(), &refused)) logging_mistaken = true;
  note_refused_values(L"Logging", refused);
  if (logging_mistaken) leftovers->logging = tree.get_child(L"Logging");
  // Kept as written or not, a typed password is stored encrypted by the next write.
  if (auto found = tree.find(L"Logging");
      found != tree.not_found() && plain_password(found->second, L"SmtpPassword")) {
    note_plain_password(translate("config_smtp_password_plain", {stamp_path()}));
  }
  keep_unknown_sections(tree);
  // All three are checked before any is read: a file that is not used loads nothing.
  auto const accounts = list_entries(top, L"SshAccounts", L"SshAccount", leftovers->accounts_form);
  auto const devices = list_entries(top, L"Devices", L"Device", leftovers->devices_form);
  auto const items = list_entries(top, L"Syncitems", L"Syncitem", leftovers->items_form);
  if (!accounts || !devices || !items) return false;
  read_ssh_accounts(*accounts);
  read_devices(*devices);
  read_sync_items(*items);
  return true;
}

void Config::note_refused_values(std::wstring const& section,
                                 std::vector<std::wstring> const& reasons) {
  std::wstring const where = translate("config_where_section", {section});
  for (std::wstring const& reason : reasons)
    leftovers->parts.push_back({RefusedPart::Kind::Value, where, reason});
}

std::vector<RefusedPart> Config::refused_parts() const {
  std::lock_guard file_lock(file_mutex);
  return leftovers->parts;
}

void Config::keep_unknown_sections(Tree const& sections) {
  // A section kept as written keeps its unknown keys already.
  Tree made_anew;
  for (auto const& [key, value] : sections) {
    if ((key == L"Settings" && leftovers->settings) || (key == L"Logging" && leftovers->logging))
      continue;
    made_anew.push_back({key, value});
  }
  leftovers->unknown = known_keys::unknown_members(made_anew, known_keys::Section::File);
}

std::string Config::file_text(std::size_t expected_size) const {
  Tree sections;  // those written as a whole
  if (leftovers->settings) {
    sections.push_back({L"Settings", kept_settings(*leftovers->settings, leftovers->settings_read,
                                                   settings.get())});
  } else {
    write_settings_section(settings.get(), sections);
  }
  if (leftovers->logging) {
    sections.push_back({L"Logging", with_password_encrypted(*leftovers->logging)});
  } else {
    write_logging_section(sections, password_key_file_path());
  }
  known_keys::put_back_unknown(sections, leftovers->unknown);
  std::string text;
  // Growing a large text copies it each time; room reserved but never touched costs no memory.
  // Twice the size: a file written by hand in fewer lines grows by our indentation.
  text.reserve(std::min<std::size_t>(expected_size * 2, MAX_FILE_SIZE));
  Utilities::json::NodeWriter root(text);
  for (auto const& [key, value] : sections) root.add(key, value);
  write_ssh_accounts(root);
  write_devices(root);
  write_sync_items(root);
  root.close();
  return text;
}

bool Config::write(std::wstring const& path) {
  auto file = Utilities::to_path(path);
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // Held from the test for another's change to the rename: no other process can come between.
  // Taken before the file mutex, as by the callers that hold it around their own test.
  ConfigLock const lock(file, WRITE_PATIENCE);
  if (!lock.held()) {
    std::wstring const lock_path = Utilities::from_path(ConfigLock::file_of(file));
    Utilities::log_at(LogLevel::Error,
                      lock.unusable().empty()
                          ? translate("config_lock_busy", {path, lock_path})
                          : translate("config_lock_unusable",
                                      {path, lock_path, string_to_wstring(lock.unusable())}));
    return false;
  }
  std::lock_guard file_lock(file_mutex);
  {
    std::lock_guard lock(stamp_mutex);
    if (stamp_path_ == path && file_stamp_of(file) != file_stamp) {
      // Someone else's edit: the next reload reads it; writing now would destroy it.
      Utilities::log_at(LogLevel::Error, translate("config_changed_not_written", {path}));
      return false;
    }
  }
  FileStamp stamp;
  try {
    std::string text = file_text(text_size_);
    // It holds passwords and keys: never readable by others, whatever the file had.
    stamp = replace_file_stamped(file, text, 0600);
    text_size_ = text.size();
  } catch (std::exception const& error) {
    Utilities::log_fatal(translate_utf8("config_write_error"), std::string(error.what()));
    return false;
  }
  {
    std::lock_guard lock(stamp_mutex);
    file_stamp = stamp;
    stamp_path_ = path;
  }
  modified_ = false;
  plain_passwords_ = false;
  // Under the lock: no writer of the configuration can be between its write and its rename.
  remove_stale_config_temporaries(file);
  return true;
}

}  // namespace KVO_Core
