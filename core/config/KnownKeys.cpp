/*
 * Checks the keys of the configuration file's sections against fixed tables of known names, warns
 * about the other keys with a likely meaning, and keeps unknown members so they can be written
 * back. Each Section maps through info() to its key table, its name in messages and its
 * neighbouring sections; known() is the exact test the rest builds on. warn_unknown and
 * warn_unknown_in_item log one warning per distinct unknown key, leaving keys that differ only in
 * case to keys_in_another_case, which returns those as texts. unknown_members turns what is
 * unknown into JSON text, going down into Settings, Logging, syncflags and compareitems, and
 * put_back_unknown merges such text into a tree.
 */
#include "core/config/KnownKeys.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "core/config/JsonRead.h"
#include "utilities/Json.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::known_keys {
namespace {

using Tree = boost::property_tree::wptree;
using Utilities::LogLevel;
using Utilities::translation::translate;

using Keys = std::span<std::wstring_view const>;

// Keys are compared exactly, case included, so each entry must match the file's spelling; changing
// one makes that key unknown in existing files.
constexpr std::wstring_view FILE_KEYS[]{L"Settings", L"Logging", L"SshAccounts", L"Devices",
                                        L"Syncitems"};
constexpr std::wstring_view SETTINGS_KEYS[]{L"StartMinimzed",
                                            L"MinimizeInsteadOfClose",
                                            L"Autostart",
                                            L"StartSyncAtStart",
                                            L"ShowErrors",
                                            L"ShowWarnings",
                                            L"ShowInfos",
                                            L"DeleteMode",
                                            L"RecycleBinPath",
                                            L"BackupProofPath",
                                            L"RecycleBinDays",
                                            L"TransferLimitKB",
                                            L"Language",
                                            L"EncryptionRecipient",
                                            L"PELLI_GOOGLE_CLIENT_ID",
                                            L"PELLI_GOOGLE_CLIENT_SECRET",
                                            L"PELLI_MICROSOFT_CLIENT_ID",
                                            L"PELLI_DROPBOX_APP_KEY"};
constexpr std::wstring_view LOGGING_KEYS[]{
    L"LogLevel",          L"LogFilePathName", L"RetentionDays", L"EditorPathName",
    L"NotifyEmailActive", L"NotifyEmail",     L"SmtpServer",    L"SmtpPort",
    L"SmtpUser",          L"SmtpPassword",    L"SmtpFrom"};
constexpr std::wstring_view ACCOUNT_KEYS[]{L"name",     L"host",     L"user",        L"port",
                                           L"hostKey",  L"keyFile",  L"url",         L"googleDrive",
                                           L"oneDrive", L"dropbox",  L"s3",          L"region",
                                           L"password", L"clientId", L"clientSecret"};
constexpr std::wstring_view DEVICE_KEYS[]{L"id", L"name", L"certFingerprint", L"sshHostKey"};
// "syncflags" and "compareitems" also open nested sections through inner_section.
constexpr std::wstring_view ITEM_KEYS[]{L"name",         L"type",       L"source",   L"sourceType",
                                        L"target",       L"targetType", L"wildcard", L"SyncCycle",
                                        L"compareitems", L"exclusions", L"syncflags"};
constexpr std::wstring_view SYNC_FLAG_KEYS[]{
    L"delAftercopy",       L"twoWaySync",      L"copyWhenTargetNewer",
    L"fatherSonPrinciple", L"maxGenerations",  L"encryptTarget",
    L"maxFileMB",          L"scheduleLimited", L"scheduleFrom",
    L"scheduleUntil",      L"scheduleDays",    L"syncDeletions",
    L"backupProof",        L"syncEmptyFiles",  L"warnIfUnreachable",
    L"trackMoves",         L"conflictCopies",  L"watchChanges",
    L"symlinks",           L"enabled"};
constexpr std::wstring_view COMPARE_KEYS[]{L"size", L"time", L"content", L"timeToleranceSeconds"};

// A section of the file: its keys, how a hint names it (the item itself when null) and the sections
// a key found there may have been meant for: those of the same item, or the other of the two
// sections read as a whole.
struct SectionInfo {
  Section section;
  Keys keys;
  wchar_t const* name;
  std::vector<Section> neighbours;
};

SectionInfo const& info(Section section) {
  // Indexed by the Section's value, so the rows must stay in the enum's order. Item's null name
  // makes section_name use the translated words for the item itself.
  static SectionInfo const sections[] = {
      {Section::File, FILE_KEYS, L"", {}},
      {Section::Settings, SETTINGS_KEYS, L"Settings", {Section::Logging}},
      {Section::Logging, LOGGING_KEYS, L"Logging", {Section::Settings}},
      {Section::Account, ACCOUNT_KEYS, L"", {}},
      {Section::Device, DEVICE_KEYS, L"", {}},
      {Section::Item, ITEM_KEYS, nullptr, {Section::SyncFlags, Section::CompareItems}},
      {Section::SyncFlags, SYNC_FLAG_KEYS, L"syncflags", {Section::Item, Section::CompareItems}},
      {Section::CompareItems, COMPARE_KEYS, L"compareitems", {Section::Item, Section::SyncFlags}},
  };
  return sections[static_cast<int>(section)];
}

Keys keys_of(Section section) { return info(section).keys; }
std::vector<Section> const& neighbours(Section section) { return info(section).neighbours; }

// Only neighbours are passed here, so the empty names of File, Account and Device, which have no
// neighbours, never reach a message.
std::wstring section_name(Section section) {
  wchar_t const* name = info(section).name;
  return name ? name : translate("config_place_item_itself");
}

// A linear, case-sensitive search, so a key that differs only in case is not known.
bool known(Section section, std::wstring const& key) {
  Keys const keys = keys_of(section);
  return std::any_of(keys.begin(), keys.end(), [&](std::wstring_view k) { return key == k; });
}

// The section a known member of `section` holds, for a member whose keys are checked too.
std::optional<Section> inner_section(Section section, std::wstring const& key) {
  // Only these four known members are checked one level deeper; the values of all other known
  // keys, such as SshAccounts, are not entered.
  if (section == Section::Item && key == L"syncflags") return Section::SyncFlags;
  if (section == Section::Item && key == L"compareitems") return Section::CompareItems;
  if (section == Section::File && key == L"Settings") return Section::Settings;
  if (section == Section::File && key == L"Logging") return Section::Logging;
  return std::nullopt;
}

// An unknown member is copied whole, with everything it holds. A known member with an inner
// section keeps only the unknown members found inside it, and is dropped when there are none.
// Example: {"Settings":{"Language":"de","Foo":1},"Bar":2} at File gives
// {"Settings":{"Foo":1},"Bar":2}.
Tree unknown_tree(Tree const& node, Section section) {
  Tree kept;
  for (auto const& [key, value] : node) {
    // An array's members have no keys to check.
    if (key.empty()) continue;
    if (!known(section, key)) {
      kept.push_back({key, value});
    } else if (auto inner = inner_section(section, key)) {
      Tree nested = unknown_tree(value, *inner);
      if (!nested.empty()) kept.push_back({key, std::move(nested)});
    }
  }
  return kept;
}

// Only the members `node` had before go deeper: a repeated unknown key is a member of its own.
void put_back(Tree& node, Tree const& kept) {
  // Two kept members with the same key are both appended: the second is never merged into the
  // first, because it is looked up only among the members the node had before.
  std::size_t const own = node.size();
  for (auto const& [key, value] : kept) {
    auto const end = std::next(node.begin(), static_cast<std::ptrdiff_t>(own));
    auto const found =
        std::find_if(node.begin(), end, [&](auto const& member) { return member.first == key; });
    // A kept member with children merges into the node's member of that name; for example, a kept
    // syncflags {Foo} joins the item's own syncflags. A kept leaf, or a member with no match, is
    // appended, so an existing value is never overwritten.
    if (found != end && !value.empty()) {
      put_back(found->second, value);
    } else {
      node.push_back({key, value});
    }
  }
}

struct Near {
  std::wstring key;
  std::size_t distance;
};

// The known key of `section` nearest to `key`, if one or two edits away. Short keys need a closer
// match: two edits turn "s3" into almost any two-letter word.
std::optional<Near> nearest(Section section, std::wstring const& key) {
  std::optional<Near> best;
  for (std::wstring_view candidate : keys_of(section)) {
    std::wstring const k(candidate);
    // "s3" gives (2-1)/2 = 0, so only an exact match counts, and an exact match would already be
    // known. "port" gives 1, and keys of five or more letters allow 2. On a tie the earlier table
    // entry stays, since only a smaller distance replaces best.
    std::size_t const limit = std::min<std::size_t>(2, (k.size() - 1) / 2);
    std::size_t const d = edit_distance(key, k, limit);
    if (d <= limit && (!best || d < best->distance)) best = Near{k, d};
  }
  return best;
}

void warn_one(std::wstring const& key, Section section, std::wstring const& where) {
  // Exactly one warning per key. The first check is whether the key is a real key of a
  // neighbouring section. Then it looks for a near key in the key's own section, preferred over
  // any neighbour's. Then it looks for a near key in the neighbours, where the first neighbour
  // with a match wins. Otherwise the key is reported as unknown.
  for (Section other : neighbours(section)) {
    if (!known(other, key)) continue;
    Utilities::log_at(LogLevel::Warning,
                      translate("config_key_elsewhere", {where, key, section_name(other)}));
    return;
  }
  if (auto near = nearest(section, key)) {
    Utilities::log_at(LogLevel::Warning, translate("config_key_meant", {where, key, near->key}));
    return;
  }
  for (Section other : neighbours(section)) {
    if (auto near = nearest(other, key)) {
      Utilities::log_at(LogLevel::Warning, translate("config_key_meant_elsewhere",
                                                     {where, key, near->key, section_name(other)}));
      return;
    }
  }
  Utilities::log_at(LogLevel::Warning, translate("config_key_unknown", {where, key}));
}

}  // namespace

// Optimal string alignment distance: each insertion, deletion, substitution or swap of two
// adjacent characters costs 1, so "tpye" to "type" is 1. Any result above limit comes back as
// limit + 1. A length difference above limit returns that value at once, before any row is built.
std::size_t edit_distance(std::wstring const& a, std::wstring const& b, std::size_t limit) {
  std::size_t const longer = std::max(a.size(), b.size());
  if (longer - std::min(a.size(), b.size()) > limit) return limit + 1;
  // Three rows of the optimal-string-alignment table.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t const cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // The rows rotate without copying: before takes row i-1, previous takes row i, and the oldest
    // storage is reused as the next row. After the loop previous is the last row, or the first row
    // 0..b.size() when a is empty.
    before.swap(previous);
    previous.swap(row);
  }
  return std::min(previous[b.size()], limit + 1);
}

bool warn_unknown(std::vector<std::wstring> const& keys, Section section,
                  std::wstring const& where) {
  std::set<std::wstring> told;
  for (auto const& key : keys) {
    // told also takes keys that differ from a known key only in case. These get no warning here,
    // because keys_in_another_case reports them, but they still make the result true.
    if (known(section, key) || !told.insert(key).second) continue;
    if (!in_another_case(section, key)) warn_one(key, section, where);
  }
  return !told.empty();
}

std::optional<std::wstring> in_another_case(Section section, std::wstring const& key) {
  if (known(section, key)) return std::nullopt;
  // towlower folds each character in the current C locale. The result is the table's spelling,
  // e.g. "delaftercopy" gives "delAftercopy".
  auto const folded = [](std::wstring_view text) {
    std::wstring lower(text);
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower;
  };
  std::wstring const wanted = folded(key);
  for (std::wstring_view candidate : keys_of(section))
    if (folded(candidate) == wanted) return std::wstring(candidate);
  return std::nullopt;
}

std::vector<std::wstring> keys_in_another_case(Tree const& node, Section section) {
  std::vector<std::wstring> texts;
  std::set<std::wstring> told;
  for (auto const& [key, child] : node) {
    // Array members are skipped, and a key repeated in the node gives one text only.
    if (key.empty() || !told.insert(key).second) continue;
    if (auto meant = in_another_case(section, key))
      texts.push_back(translate("config_key_other_case", {key, *meant}));
  }
  return texts;
}

std::vector<std::wstring> keys_in_another_case_in_item(Tree const& entry,
                                                       std::wstring const& item) {
  std::vector<std::wstring> texts = keys_in_another_case(entry, Section::Item);
  for (auto const& [key, section] : std::array{std::pair{L"syncflags", Section::SyncFlags},
                                               std::pair{L"compareitems", Section::CompareItems}}) {
    auto found = entry.find(key);
    if (found == entry.not_found()) continue;
    std::wstring const where = translate("config_where_item_part", {item, key});
    for (std::wstring const& text : keys_in_another_case(found->second, section))
      texts.push_back(where + L": " + text);
  }
  return texts;
}

bool warn_unknown(Tree const& node, Section section, std::wstring const& where) {
  std::vector<std::wstring> keys;
  // An array's members have no keys to check.
  for (auto const& [key, child] : node) {
    if (!key.empty()) keys.push_back(key);
  }
  return warn_unknown(keys, section, where);
}

std::string unknown_members(Tree const& node, Section section) {
  Tree const kept = unknown_tree(node, section);
  if (kept.empty()) return {};
  // The result is empty when nothing is unknown, and put_back_unknown takes an empty text as
  // nothing to add.
  return Utilities::util::wstring_to_string(Utilities::json::to_text(kept));
}

void put_back_unknown(Tree& node, std::string const& kept) {
  // json_read::parse runs before put_back, so malformed text throws SyntaxError while the node is
  // still unchanged.
  if (!kept.empty()) put_back(node, json_read::parse(kept));
}

bool warn_unknown_in_item(Tree const& entry, std::wstring const& where, std::wstring const& item) {
  bool found_unknown = warn_unknown(entry, Section::Item, where);
  for (auto const& [key, section] : std::array{std::pair{L"syncflags", Section::SyncFlags},
                                               std::pair{L"compareitems", Section::CompareItems}}) {
    auto found = entry.find(key);
    if (found == entry.not_found()) continue;
    // |= rather than ||, so syncflags and compareitems are checked and warned about even after the
    // item level found an unknown key.
    found_unknown |=
        warn_unknown(found->second, section, translate("config_where_item_part", {item, key}));
  }
  return found_unknown;
}

}  // namespace KVO_Core::known_keys
