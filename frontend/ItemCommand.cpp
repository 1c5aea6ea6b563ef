// item add / set / remove: the sync items of the configuration, edited through its
// registry and written as the service writes the file. What is written is first read back by
// the service's own reader, so that an input the service would refuse is refused here, with the
// same reason, and the file stays as it was.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/Config.h"
#include "core/config/ItemFileMoves.h"
#include "core/config/ItemOverlap.h"
#include "core/config/SyncItemsSection.h"
#include "core/config/VolumeName.h"
#include "core/control/RootVolume.h"
#include "core/crypto/TargetEncryption.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/Confirm.h"
#include "frontend/ItemKeys.h"
#include "frontend/ItemListing.h"
#include "frontend/RefusedEntryChoice.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

namespace fs = std::filesystem;
namespace keys = item_keys;
using item_listing::print_entry;
using item_listing::side_text;
using item_listing::utf8;
using KVO_Core::Config;
using KVO_Core::SyncItem;
using KVO_Core::SyncItemType;
using KVO_Core::SyncPath;
using Utilities::util::string_to_wstring;

// The reader logs what it refuses as a fault of the file; here the refusal is the command's
// answer and the file is not touched.
class QuietLog {
 public:
  QuietLog() : before_(Utilities::Logging::instance().get_log_level()) {
    Utilities::Logging::instance().set_log_level(Utilities::LogLevel::None);
  }
  ~QuietLog() { Utilities::Logging::instance().set_log_level(before_); }
  QuietLog(QuietLog const&) = delete;
  QuietLog& operator=(QuietLog const&) = delete;

 private:
  Utilities::LogLevel before_;
};

std::string value_in(keys::Tree const& entry, std::string const& key) {
  for (auto const& [name, value] : keys::values(entry))
    if (name == key) return value;
  return {};
}

// "account:/path" names a remote side; a local side is an absolute path.
bool looks_remote(std::string const& side) {
  auto const colon = side.find(':');
  return !side.starts_with('/') && colon != std::string::npos && colon > 0;
}

// A side given without its kind gets the kind its text shows, and a local side its absolute
// path: the service does not run in the folder the command was given in.
void settle_side(keys::Tree& entry, char const* side, char const* kind, bool kind_given) {
  std::string const text = value_in(entry, side);
  if (!kind_given)
    keys::put(entry, *keys::key_named(kind), looks_remote(text) ? "ssh" : "filesystem");
  if (value_in(entry, kind) != "ssh" && !text.empty() && !text.starts_with('/')) {
    std::error_code ec;
    fs::path const absolute = fs::absolute(text, ec);
    if (!ec) keys::put(entry, *keys::key_named(side), absolute.lexically_normal().string());
  }
}

// A key the entry leaves out takes the reader's default (an entry written by hand may).
void check_choice(keys::Tree const& entry, char const* key,
                  std::vector<std::string> const& allowed) {
  auto const pairs = keys::values(entry);
  auto const given =
      std::find_if(pairs.begin(), pairs.end(), [&](auto const& pair) { return pair.first == key; });
  if (given == pairs.end()) return;
  std::string const& value = given->second;
  std::string list;
  for (std::string const& choice : allowed) {
    if (value == choice) return;
    list += (list.empty() ? "" : ", ") + choice;
  }
  fail("fe_item_bad_choice", {key, value, list});
}

// The entry read as the service reads it; Failure with the reader's reason.
SyncItem read_entry(keys::Tree const& entry) {
  check_choice(entry, "sourceType", {"filesystem", "ssh"});
  check_choice(entry, "targetType", {"filesystem", "ssh"});
  check_choice(entry, "symlinks", {"fileContent", "asLink", "follow"});
  SyncItem item;
  std::wstring reason;
  bool read = false;
  {
    QuietLog quiet;
    read = KVO_Core::interpret_sync_item(entry, item, L"", &reason);
  }
  std::string const name = value_in(entry, "name");
  if (!read) fail("fe_item_refused_input", {name, utf8(reason)});
  // The service reads no day at all as every day: not what a 0 was typed for.
  auto const days = Utilities::util::decimal_number(
      string_to_wstring(value_in(entry, "scheduleDays")), UINT16_MAX);
  if (days == 0u) fail("fe_item_no_days");
  if (item.type == SyncItemType::None)
    fail("fe_item_bad_choice",
         {"type", value_in(entry, "type"), "Datei, Verzeichnis, Verzeichnisbaum"});
  if (name.empty()) fail("fe_item_bad_name");
  return item;
}

std::optional<fs::path> local_root(std::unique_ptr<SyncPath> const& side) {
  if (!side || side->kind != SyncPath::Filesystem) return std::nullopt;
  return Utilities::to_path(KVO_Core::without_volume_spec(side->path()));
}

// Items that write into one tree, local or on a server, would undo or delete each other's files.
void check_overlaps(SyncItem const& item, std::wstring const& replaced) {
  using Kind = KVO_Core::ItemOverlap::Kind;
  auto const found = KVO_Core::find_item_overlap(item, Config::instance()->syncitems(), replaced);
  if (!found) return;
  if (found->kind == Kind::OwnRoots)
    fail("fe_item_roots_overlap", {utf8(item.name), utf8(found->mine), utf8(found->theirs)});
  fail(found->kind == Kind::WritesInto ? "fe_item_overlaps_item" : "fe_item_overlapped_by_item",
       {utf8(item.name), utf8(found->mine), utf8(found->other), utf8(found->theirs)});
}

// A combination that every pass would refuse, whatever is set up later.
void check_runnable(SyncItem const& item) {
  if (auto const refusal = KVO_Core::target_encryption::combination_refusal(item))
    fail("fe_item_never_runs", {utf8(item.name), utf8(*refusal)});
}

void check_name_free(std::wstring const& name) {
  if (Config::instance()->find_by_name(name) || Config::instance()->find_refused(name))
    fail("fe_item_name_taken", {utf8(name)});
}

// The folders a local side needs: the side itself, or a file item's folder.
std::vector<fs::path> missing_folders(SyncItem const& item) {
  std::vector<fs::path> missing;
  for (auto const* side : {&item.source(), &item.target()}) {
    auto root = local_root(*side);
    if (!root) continue;
    if (!root->is_absolute()) fail("fe_item_side_not_absolute", {root->string()});
    fs::path const folder = item.type == SyncItemType::File ? root->parent_path() : *root;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) missing.push_back(folder);
  }
  return missing;
}

void provide_folders(SyncItem const& item, bool create) {
  std::vector<fs::path> const missing = missing_folders(item);
  if (!missing.empty() && !create) fail("fe_item_folder_missing", {missing.front().string()});
  for (fs::path const& folder : missing) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail("fe_item_folder_not_made", {folder.string(), ec.message()});
    say("fe_item_folder_made", {folder.string()});
  }
}

// The item as it stands in the registry once written.
void print_written(std::wstring const& name) {
  if (auto written = Config::instance()->find_by_name(name)) print_entry(keys::entry_of(*written));
}

// Writes the edit; a failed write undoes what was done for it before it fails the command.
void save_or_undo(ConfigEdit& edit, std::function<void()> const& undo) {
  try {
    edit.save();
  } catch (...) {
    undo();
    throw;
  }
}

// The KEY=VALUE words of a command line put into the entry. A first "exclusions=" replaces the
// list, later ones add to it, and "exclusions=" alone empties it.
void apply_pairs(keys::Tree& entry, std::vector<std::string> const& pairs, bool& source_kind,
                 bool& target_kind, char const* verb) {
  bool exclusions_cleared = false;
  for (std::string const& pair : pairs) {
    auto const equals = pair.find('=');
    if (equals == std::string::npos) throw UsageError(text("fe_item_pair_needed", {pair}));
    std::string const name = pair.substr(0, equals);
    std::string const value = pair.substr(equals + 1);
    keys::Key const* key = keys::key_named(name);
    // The keys are named already: the usage would only bury them.
    if (!key)
      throw UsageError(text("fe_item_unknown_key", {name, keys::names()}) + "\n" +
                           text("fe_see_help_of", {verb}),
                       false);
    if (key->place == keys::Place::Exclusions) {
      if (!exclusions_cleared) keys::clear_exclusions(entry);
      exclusions_cleared = true;
      if (!value.empty()) keys::put(entry, *key, value);
      continue;
    }
    keys::put(entry, *key, value);
    source_kind = source_kind || name == "sourceType";
    target_kind = target_kind || name == "targetType";
  }
}

// The drives the item's local roots are on now become the ones its passes expect, and the pairs
// remembered against other drives are forgotten.
int accept_drive(Arguments& args) {
  args.finish(2, 2);
  load_config();
  // Held while the status is written and the pairs forgotten, as a change of the item would be.
  ConfigEdit edit;
  SyncItem const item = item_named(args.positionals()[1]);
  if (auto const refusal = KVO_Core::root_volume::accept_refusal(item))
    fail("fe_item_drive_not_accepted", {utf8(item.name), utf8(*refusal)});
  if (!KVO_Core::root_volume::remembers_drives(item)) {
    say("fe_item_drive_nothing_remembered", {utf8(item.name)});
    return 0;
  }
  if (auto const refusal = KVO_Core::root_volume::accept(item))
    fail("fe_item_drive_not_accepted", {utf8(item.name), utf8(*refusal)});
  say("fe_item_drive_accepted", {utf8(item.name)});
  return 0;
}

int item_add(Arguments& args) {
  bool const create = args.flag("create");
  std::vector<std::string> pairs;
  for (keys::Key const& key : keys::keys()) {
    if (key.place == keys::Place::Exclusions || std::string(key.name) == "name") continue;
    if (auto value = args.option(key.name)) pairs.push_back(std::string(key.name) + "=" + *value);
  }
  auto const exclusions = args.values("exclude");
  if (exclusions.empty()) pairs.emplace_back("exclusions=");
  for (std::string const& pattern : exclusions) pairs.push_back("exclusions=" + pattern);
  args.finish(2, 2);
  for (char const* required : {"type", "source", "target"})
    if (!args.option(required))
      throw UsageError(text("fe_option_required", {std::string("--") + required}));
  std::string const name = args.positionals()[1];
  load_config(true);
  ConfigEdit edit(true);
  check_name_free(string_to_wstring(name));

  SyncItem blank;
  blank.name = string_to_wstring(name);
  keys::Tree entry = keys::entry_of(blank);
  bool source_kind = false;
  bool target_kind = false;
  apply_pairs(entry, pairs, source_kind, target_kind, "item add");
  settle_side(entry, "source", "sourceType", source_kind);
  settle_side(entry, "target", "targetType", target_kind);
  SyncItem const item = read_entry(entry);
  check_overlaps(item, L"");
  check_runnable(item);
  // A bare folder that a drive is mounted on would take the backup onto the disk below it.
  auto const drives = KVO_Core::root_volume::check(item);
  // --create makes a folder that is missing, never the backup's place on the disk below.
  if (!drives.refusal.empty()) fail("fe_item_drive_out", {name, utf8(drives.refused_root)});
  provide_folders(item, create);
  Config::instance()->add(item, false);
  edit.save();
  record("fe_item_added", {name});
  print_written(item.name);
  return 0;
}

int item_set(Arguments& args) {
  bool const create = args.flag("create");
  std::optional<std::string> const entry_number = args.option("entry");
  args.finish(3, static_cast<std::size_t>(-1));
  load_config();
  ConfigEdit edit;
  std::string const name = args.positionals()[1];
  std::wstring const wide_name = string_to_wstring(name);
  std::size_t const nth = refused_entry_meant(entry_number, wide_name);
  // A refused entry is changed as the file holds it: the change may be what mends it.
  std::optional<SyncItem> const before = Config::instance()->find_by_name(wide_name);
  std::optional<keys::Tree> const refused =
      before ? std::nullopt : Config::instance()->refused_entry(wide_name, nth);
  if (!before && !refused) item_named(name);
  keys::Tree entry = before ? keys::entry_of(*before) : *refused;
  std::vector<std::string> const pairs(args.positionals().begin() + 2, args.positionals().end());
  bool source_kind = false;
  bool target_kind = false;
  apply_pairs(entry, pairs, source_kind, target_kind, "item set");
  for (std::string const& pair : pairs) {
    if (pair.starts_with("source=")) settle_side(entry, "source", "sourceType", source_kind);
    if (pair.starts_with("target=")) settle_side(entry, "target", "targetType", target_kind);
  }
  SyncItem const item = read_entry(entry);
  if (item.name != wide_name) check_name_free(item.name);
  if (item.name == wide_name && !before) check_name_held_once(wide_name);
  check_overlaps(item, wide_name);
  check_runnable(item);
  provide_folders(item, create);
  if (before)
    Config::instance()->update_by_name(wide_name, item);
  else
    Config::instance()->mend_refused(wide_name, item, nth);
  // A renamed item keeps its remembered state and status, unless an entry keeps the old name.
  bool const moves = item.name != wide_name && !Config::instance()->find_by_name(wide_name) &&
                     !Config::instance()->find_refused(wide_name);
  if (!moves) {
    edit.save();
  } else {
    // Moved before the write and again after it: a pass of the old name that ends meanwhile
    // writes under that name, and removes what it wrote once it finds the name gone.
    KVO_Core::move_item_files(wide_name, item.name);
    save_or_undo(edit, [&] { KVO_Core::move_item_files(item.name, wide_name); });
    KVO_Core::move_item_files(wide_name, item.name);
  }
  record("fe_item_changed", {utf8(item.name)});
  print_written(item.name);
  return 0;
}

int item_remove(Arguments& args) {
  bool const yes = args.flag("yes");
  std::optional<std::string> const entry_number = args.option("entry");
  args.finish(2, 2);
  load_config();
  std::string const name = args.positionals()[1];
  std::wstring const wide_name = string_to_wstring(name);
  std::size_t const nth = refused_entry_meant(entry_number, wide_name);
  bool const refused =
      !Config::instance()->find_by_name(wide_name) && Config::instance()->find_refused(wide_name);
  if (refused) {
    auto const entry = *Config::instance()->find_refused(wide_name, nth);
    say("fe_item_remove_what", {name, utf8(entry.source), utf8(entry.target)});
  } else {
    SyncItem const item = item_named(name);
    say("fe_item_remove_what", {name, side_text(item.source()), side_text(item.target())});
  }
  if (!yes && !::isatty(STDIN_FILENO)) fail("fe_item_remove_needs_yes");
  if (!yes && !asked_yes("fe_item_remove_question")) fail("fe_item_remove_declined");
  // Another command may have changed the file while the question waited.
  ConfigEdit edit;
  bool const still_there = refused ? Config::instance()->find_refused(wide_name, nth).has_value()
                                   : Config::instance()->find_by_name(wide_name).has_value();
  if (!still_there) fail("fe_unknown_item", {name});
  // The registry removes the item's files at once: a file that cannot be written now must not
  // leave the item in it without its remembered state.
  if (Config::instance()->file_changed_on_disk())
    fail("fe_config_not_written", {config_file().string()});
  if (refused)
    Config::instance()->erase_refused(wide_name, nth);
  else
    Config::instance()->erase_by_name(wide_name);
  edit.save();
  // Again after the write: a pass that ended meanwhile may have written them.
  if (!Config::instance()->find_by_name(wide_name) && !Config::instance()->find_refused(wide_name))
    KVO_Core::remove_item_files(wide_name);
  record("fe_item_removed", {name});
  return 0;
}

// The options of `item add`: one per key of an item.
std::vector<std::string> item_options() {
  std::vector<std::string> valued{"exclude", "entry"};
  for (keys::Key const& key : keys::keys())
    if (key.place != keys::Place::Exclusions && std::string(key.name) != "name")
      valued.emplace_back(key.name);
  return valued;
}

int item_command(Arguments& args) {
  return run_verb(args, {{"list", item_listing::list},
                         {"show", item_listing::show},
                         {"add", item_add},
                         {"set", item_set},
                         {"remove", item_remove},
                         {"accept-drive", accept_drive}});
}

}  // namespace

Command const item_row{"item", "fe_item_summary", "fe_item_usage", item_command, item_options()};

}  // namespace frontend
