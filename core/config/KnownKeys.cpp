#include "core/config/KnownKeys.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core::known_keys {
namespace {

using Tree = boost::property_tree::wptree;
using Utilities::LogLevel;
using Utilities::translation::translate;

using Keys = std::span<std::wstring_view const>;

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
constexpr std::wstring_view ACCOUNT_KEYS[]{
    L"name",        L"host",     L"user",    L"port", L"hostKey", L"keyFile", L"url",
    L"googleDrive", L"oneDrive", L"dropbox", L"s3",   L"region",  L"password"};
constexpr std::wstring_view DEVICE_KEYS[]{L"id", L"name", L"certFingerprint", L"sshHostKey"};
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

// A place of the file: its keys, how a hint names it (the item itself when null) and the places a
// key found there may have been meant for: those of the same item, or the other of the two
// sections read as a whole.
struct PlaceInfo {
  Place place;
  Keys keys;
  wchar_t const* name;
  std::vector<Place> neighbours;
};

PlaceInfo const& info(Place place) {
  static PlaceInfo const places[] = {
      {Place::File, FILE_KEYS, L"", {}},
      {Place::Settings, SETTINGS_KEYS, L"Settings", {Place::Logging}},
      {Place::Logging, LOGGING_KEYS, L"Logging", {Place::Settings}},
      {Place::Account, ACCOUNT_KEYS, L"", {}},
      {Place::Device, DEVICE_KEYS, L"", {}},
      {Place::Item, ITEM_KEYS, nullptr, {Place::SyncFlags, Place::CompareItems}},
      {Place::SyncFlags, SYNC_FLAG_KEYS, L"syncflags", {Place::Item, Place::CompareItems}},
      {Place::CompareItems, COMPARE_KEYS, L"compareitems", {Place::Item, Place::SyncFlags}},
  };
  return places[static_cast<int>(place)];
}

Keys keys_of(Place place) { return info(place).keys; }
std::vector<Place> const& neighbours(Place place) { return info(place).neighbours; }

std::wstring place_name(Place place) {
  wchar_t const* name = info(place).name;
  return name ? name : translate("config_place_item_itself");
}

bool known(Place place, std::wstring const& key) {
  Keys const keys = keys_of(place);
  return std::any_of(keys.begin(), keys.end(), [&](std::wstring_view k) { return key == k; });
}

struct Near {
  std::wstring key;
  std::size_t distance;
};

// The known key of `place` nearest to `key`, if one or two edits away. Short keys need a closer
// match: two edits turn "s3" into almost any two-letter word.
std::optional<Near> nearest(Place place, std::wstring const& key) {
  std::optional<Near> best;
  for (std::wstring_view candidate : keys_of(place)) {
    std::wstring const k(candidate);
    std::size_t const limit = std::min<std::size_t>(2, (k.size() - 1) / 2);
    std::size_t const d = edit_distance(key, k, limit);
    if (d <= limit && (!best || d < best->distance)) best = Near{k, d};
  }
  return best;
}

void warn_one(std::wstring const& key, Place place, std::wstring const& where) {
  for (Place other : neighbours(place)) {
    if (!known(other, key)) continue;
    Utilities::log_at(LogLevel::Warning,
                      translate("config_key_elsewhere", {where, key, place_name(other)}));
    return;
  }
  if (auto near = nearest(place, key)) {
    Utilities::log_at(LogLevel::Warning, translate("config_key_meant", {where, key, near->key}));
    return;
  }
  for (Place other : neighbours(place)) {
    if (auto near = nearest(other, key)) {
      Utilities::log_at(LogLevel::Warning, translate("config_key_meant_elsewhere",
                                                     {where, key, near->key, place_name(other)}));
      return;
    }
  }
  Utilities::log_at(LogLevel::Warning, translate("config_key_unknown", {where, key}));
}

}  // namespace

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
    before.swap(previous);
    previous.swap(row);
  }
  return std::min(previous[b.size()], limit + 1);
}

void warn_unknown(std::vector<std::wstring> const& keys, Place place, std::wstring const& where) {
  std::set<std::wstring> told;
  for (auto const& key : keys) {
    if (known(place, key) || !told.insert(key).second) continue;
    warn_one(key, place, where);
  }
}

void warn_unknown(Tree const& node, Place place, std::wstring const& where) {
  std::vector<std::wstring> keys;
  // An array's members have no keys to check.
  for (auto const& [key, child] : node) {
    if (!key.empty()) keys.push_back(key);
  }
  warn_unknown(keys, place, where);
}

void warn_unknown_in_item(Tree const& entry, std::wstring const& where, std::wstring const& item) {
  warn_unknown(entry, Place::Item, where);
  for (auto const& [key, place] : std::array{std::pair{L"syncflags", Place::SyncFlags},
                                             std::pair{L"compareitems", Place::CompareItems}}) {
    auto found = entry.find(key);
    if (found == entry.not_found()) continue;
    warn_unknown(found->second, place, translate("config_where_item_part", {item, key}));
  }
}

}  // namespace KVO_Core::known_keys
