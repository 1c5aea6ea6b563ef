/*
 * Reads one sync item entry of a wide property tree into a SyncItem and writes a SyncItem back
 * with its keys in the same order. interpret_sync_item reads the optional "compareitems",
 * "exclusions" and "syncflags" subtrees through the get_ helpers, then the required texts and the
 * two sides. Any std::exception thrown along the way becomes one error log line and a false
 * result. Flags read through noted_flag add their key to a `missing` list that is shared across
 * the read and logged once on success. Keys the reader does not know are kept on the item and
 * appended again last by write_sync_item, so a round trip keeps them.
 */
#include "core/config/SyncItemsSection.h"

#include <stdexcept>

#include "core/config/Config.h"
#include "core/config/ItemFiles.h"
#include "core/config/KnownKeys.h"
#include "core/config/SectionValues.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

namespace values = section_values;
using Tree = boost::property_tree::wptree;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

// Last minute of a day (1439), the upper bound for the schedule's minute-of-day values 0..1439.
constexpr std::uint16_t LAST_MINUTE = 24 * 60 - 1;

// Writes a flag in the spelling that values::flag reads back.
std::wstring text_of(bool value) { return value ? L"true" : L"false"; }

// An absent key yields the fallback without noting it. A present value is parsed by values::flag,
// and its errors reach the caller.
bool flag_or(Tree const& section, std::wstring const& key, bool fallback) {
  auto value = values::text(section, key);
  return value ? values::flag(*value, key) : fallback;
}

// Unlike flag_or, an absent key is added to `missing`, and its fallback is turned into text and
// parsed again, so a default takes the same path as a written value.
bool noted_flag(Tree const& section, std::wstring const& key, bool fallback,
                std::vector<std::wstring>& missing) {
  return values::flag(values::text_or_noted(section, key, text_of(fallback), missing), key);
}

// Only these three keys are compare switches; any other key in "compareitems" is passed over.
bool compare_flag(std::wstring const& key) {
  return key == L"size" || key == L"time" || key == L"content";
}

std::uint16_t number_or(Tree const& section, std::wstring const& key, wchar_t const* fallback,
                        std::uint16_t most = UINT16_MAX) {
  return static_cast<std::uint16_t>(
      values::number(values::text_or(section, key, fallback), key, 0, most));
}

// A side of the kind the file names. A remote side must name a configured account or a paired
// phone: without one it would run against an empty server address.
std::unique_ptr<SyncPath> side_of(std::wstring const& text, std::wstring const& kind,
                                  std::wstring const& key) {
  // Any kind other than exactly "ssh", including an unknown one, becomes a filesystem path.
  if (kind != L"ssh") return std::make_unique<FilesystemPath>(text);
  SshAccount account = get_account(text);
  // An empty account name marks a lookup that found no account.
  if (account.name().empty()) {
    // The reported name is the text before the first colon, so "box:/data" reports "box". A text
    // without a colon reports an empty name.
    auto const colon = text.find(L':');
    std::wstring const name = colon == std::wstring::npos ? std::wstring{} : text.substr(0, colon);
    throw std::runtime_error(Utilities::translation::translate_utf8(
        "config_item_account_unknown", {wstring_to_string(key), wstring_to_string(name)}));
  }
  return std::make_unique<SshPath>(std::move(account), text);
}

// A value outside its table would run the item as something the person did not write.
template <std::size_t N>
[[noreturn]] void throw_unknown_value(std::wstring const& key, std::wstring const& value,
                                      std::array<NameRow, N> const& rows) {
  // Quotes every accepted key and joins them with commas, so rows with keys a and b give "a", "b"
  // (each in quotes).
  std::string known;
  for (auto const& row : rows)
    known += (known.empty() ? "\"" : ", \"") + std::string(row.key) + "\"";
  throw std::runtime_error(Utilities::translation::translate_utf8(
      "config_value_unknown", {wstring_to_string(key), wstring_to_string(value), known}));
}

}  // namespace

CompareItems get_compare_items(Tree const& section) {
  CompareItems result;
  // Starting from an empty list means only keys written in the section are set. An absent key is
  // not switched on by any default that CompareItems holds.
  result.items.clear();
  for (auto const& [key, child] : section) {
    // A key with a nested subtree, such as "size": {...}, is skipped like an unknown key instead
    // of being rejected.
    if (!child.empty() || !compare_flag(key)) continue;
    result.set(key, values::flag(child.data(), key));
  }
  // Tolerance defaults to 2 seconds and is limited to 0..65535.
  result.timeToleranceSeconds = number_or(section, L"timeToleranceSeconds", L"2");
  return result;
}

Exclusions get_exclusions(Tree const& section) {
  Exclusions result;
  for (auto const& child : section) {
    // A pattern given as an object or array aborts the whole item. An empty text is dropped, and
    // the remaining patterns keep their file order.
    if (!child.second.empty()) {
      throw std::runtime_error("\"exclusions\": a pattern is not a text");
    }
    if (!child.second.data().empty()) result.patterns.push_back(child.second.data());
  }
  return result;
}

// Defaults come from a default-constructed SyncFlags. Five flags (delAftercopy, twoWaySync,
// copyWhenTargetNewer, fatherSonPrinciple, enabled) are noted when missing; the rest fall back
// silently.
SyncFlags get_sync_flags(Tree const& section, std::vector<std::wstring>& missing) {
  SyncFlags flags;
  flags.delAftercopy = noted_flag(section, L"delAftercopy", flags.delAftercopy, missing);
  flags.twoWaySync = noted_flag(section, L"twoWaySync", flags.twoWaySync, missing);
  flags.copyWhenTargetNewer =
      noted_flag(section, L"copyWhenTargetNewer", flags.copyWhenTargetNewer, missing);
  flags.fatherSonPrinciple =
      noted_flag(section, L"fatherSonPrinciple", flags.fatherSonPrinciple, missing);
  // Defaults to 0 and is limited to 0..65535.
  flags.maxGenerations = number_or(section, L"maxGenerations", L"0");
  flags.encryptTarget = flag_or(section, L"encryptTarget", false);
  Schedule schedule;
  schedule.limited = flag_or(section, L"scheduleLimited", false);
  // A minute or a day outside the window's range would be read as another one.
  schedule.from = number_or(section, L"scheduleFrom", L"0", LAST_MINUTE);
  schedule.until = number_or(section, L"scheduleUntil", L"0", LAST_MINUTE);
  // Days default to 127 and are capped at it, which is seven set bits.
  schedule.days = static_cast<std::uint8_t>(number_or(section, L"scheduleDays", L"127", 127));
  flags.schedule = schedule.normalized();
  // Parsed as 32 bits rather than through number_or, so it may exceed 65535.
  flags.maxFileMB = values::to_uint32(values::text_or(section, L"maxFileMB", L"0"), L"maxFileMB");
  flags.syncDeletions = flag_or(section, L"syncDeletions", false);
  flags.backupProof = flag_or(section, L"backupProof", false);
  flags.syncEmptyFiles = flag_or(section, L"syncEmptyFiles", false);
  flags.warnIfUnreachable = flag_or(section, L"warnIfUnreachable", true);
  flags.trackMoves = flag_or(section, L"trackMoves", false);
  flags.conflictCopies = flag_or(section, L"conflictCopies", true);
  flags.watchChanges = flag_or(section, L"watchChanges", false);
  // An empty text is accepted with whatever mode str_to_symlink_mode gives for it.
  std::wstring const symlinks = values::text_or(section, L"symlinks", L"");
  flags.symlinks = str_to_symlink_mode(symlinks);
  // A non-empty text must equal either the key or the name of the mode it was parsed to. A text
  // that parses to a mode it does not spell is refused instead of silently taking that mode.
  if (!symlinks.empty() && symlink_mode_key(flags.symlinks) != symlinks &&
      symlink_mode_to_str(flags.symlinks) != symlinks) {
    throw_unknown_value(L"symlinks", symlinks, SYMLINK_MODE_NAMES);
  }
  flags.enabled = noted_flag(section, L"enabled", flags.enabled, missing);
  return flags;
}

bool interpret_sync_item(Tree const& entry, SyncItem& item, std::wstring const& where,
                         std::wstring* refusal) {
  // Collects defaulted flag keys from get_sync_flags; it is logged only after the whole entry
  // reads without error.
  std::vector<std::wstring> missing;
  try {
    // Each subtree is optional; when it is absent, the item keeps whatever value it already held.
    if (auto found = entry.find(L"compareitems"); found != entry.not_found()) {
      item.compare_items = get_compare_items(found->second);
    }
    if (auto found = entry.find(L"exclusions"); found != entry.not_found()) {
      item.exclusions = get_exclusions(found->second);
    }
    if (auto found = entry.find(L"syncflags"); found != entry.not_found()) {
      item.flags = get_sync_flags(found->second, missing);
    }
    std::wstring name = values::required_text(entry, L"name");
    // The name is checked before the sides are built, so a refused name never leads to an account
    // lookup.
    if (auto const refusal = item_name_refusal(name))
      throw std::runtime_error(wstring_to_string(*refusal));
    // All required texts are read before set_source, so a missing key throws with the sides
    // untouched. A failing target still leaves the new source set.
    std::wstring type = values::required_text(entry, L"type");
    std::wstring source = values::required_text(entry, L"source");
    std::wstring target = values::required_text(entry, L"target");
    std::wstring wildcard = values::required_text(entry, L"wildcard");
    item.set_source(
        side_of(source, values::text_or(entry, L"sourceType", L"filesystem"), L"source"));
    item.set_target(
        side_of(target, values::text_or(entry, L"targetType", L"filesystem"), L"target"));
    item.name = name;
    item.type = str_to_sync_item_type(type);
    item.wildcard = wildcard;
    // SyncCycle is required and must fit in 16 bits.
    item.sync_cycle = values::to_uint16(values::required_text(entry, L"SyncCycle"), L"SyncCycle");
    // Keys the reader does not know are kept so that write_sync_item can put them back.
    item.unknown_keys = known_keys::unknown_members(entry, known_keys::Section::Item);
    values::log_defaulted(
        where.empty() ? Utilities::translation::translate("config_where_item", {name}) : where,
        missing);
    return true;
  } catch (std::exception const& error) {
    std::string const reason = error.what();
    Utilities::log_error(Utilities::translation::translate_utf8("config_read_sync_settings"),
                         (where.empty() ? "" : wstring_to_string(where) + ": ") + reason);
    if (refusal) *refusal = string_to_wstring(reason);
    return false;
  }
}

void write_compare_items(SyncItem const& item, Tree& section) {
  CompareItems const& compare = item.compare_items;
  values::append(section, L"size", text_of(compare.size()));
  values::append(section, L"time", text_of(compare.time()));
  values::append(section, L"content", text_of(compare.content()));
  // Written as decimal text so that number_or reads it back with the same limits.
  values::append(section, L"timeToleranceSeconds", std::to_wstring(compare.timeToleranceSeconds));
}

void write_sync_item(SyncItem const& item, Tree& entry) {
  SyncFlags const& f = item.flags;
  Tree flags;
  values::append(flags, L"delAftercopy", text_of(f.delAftercopy));
  values::append(flags, L"twoWaySync", text_of(f.twoWaySync));
  values::append(flags, L"copyWhenTargetNewer", text_of(f.copyWhenTargetNewer));
  values::append(flags, L"fatherSonPrinciple", text_of(f.fatherSonPrinciple));
  values::append(flags, L"maxGenerations", std::to_wstring(f.maxGenerations));
  values::append(flags, L"encryptTarget", text_of(f.encryptTarget));
  values::append(flags, L"maxFileMB", std::to_wstring(f.maxFileMB));
  values::append(flags, L"scheduleLimited", text_of(f.schedule.limited));
  values::append(flags, L"scheduleFrom", std::to_wstring(f.schedule.from));
  values::append(flags, L"scheduleUntil", std::to_wstring(f.schedule.until));
  values::append(flags, L"scheduleDays", std::to_wstring(f.schedule.days));
  values::append(flags, L"syncDeletions", text_of(f.syncDeletions));
  values::append(flags, L"backupProof", text_of(f.backupProof));
  values::append(flags, L"syncEmptyFiles", text_of(f.syncEmptyFiles));
  values::append(flags, L"warnIfUnreachable", text_of(f.warnIfUnreachable));
  values::append(flags, L"trackMoves", text_of(f.trackMoves));
  values::append(flags, L"conflictCopies", text_of(f.conflictCopies));
  values::append(flags, L"watchChanges", text_of(f.watchChanges));
  // Writes the mode's key, one of the two spellings the reader accepts.
  values::append(flags, L"symlinks", symlink_mode_key(f.symlinks));
  values::append(flags, L"enabled", text_of(f.enabled));

  Tree compare;
  write_compare_items(item, compare);

  Tree exclusions;
  // Patterns go under empty keys, which property_tree's JSON writer emits as an array.
  for (auto const& pattern : item.exclusions.patterns) values::append(exclusions, L"", pattern);

  // Each built subtree is swapped into the empty child just pushed, instead of being copied. The
  // order is compareitems, exclusions, syncflags, then the plain keys.
  entry.push_back(Tree::value_type(L"compareitems", Tree()))->second.swap(compare);
  entry.push_back(Tree::value_type(L"exclusions", Tree()))->second.swap(exclusions);
  entry.push_back(Tree::value_type(L"syncflags", Tree()))->second.swap(flags);
  values::append(entry, L"name", item.name);
  values::append(entry, L"type", sync_item_type_key(item.type));
  // Any kind other than Ssh is written as "filesystem", which matches side_of's reading of unknown
  // kinds.
  auto side_kind = [](SyncPath const& side) {
    return side.kind == SyncPath::Ssh ? L"ssh" : L"filesystem";
  };
  // A missing side writes neither key. interpret_sync_item requires both "source" and "target", so
  // such an entry is refused when read back.
  if (item.source()) {
    values::append(entry, L"source", item.source()->path());
    values::append(entry, L"sourceType", side_kind(*item.source()));
  }
  if (item.target()) {
    values::append(entry, L"target", item.target()->path());
    values::append(entry, L"targetType", side_kind(*item.target()));
  }
  values::append(entry, L"wildcard", item.wildcard);
  values::append(entry, L"SyncCycle", std::to_wstring(item.sync_cycle));
  // Unknown keys from reading come last, after every known key.
  known_keys::put_back_unknown(entry, item.unknown_keys);
}

}  // namespace KVO_Core
