// item list / show: the sync items of the configuration as the service reads them, and the
// entries it refuses, with their reasons.
#include "frontend/ItemListing.h"

#include <cstdio>
#include <optional>
#include <string>

#include "core/config/Config.h"
#include "frontend/ConfigAccess.h"
#include "frontend/JsonOut.h"
#include "utilities/Json.h"
#include "utilities/Util.h"

namespace frontend::item_listing {

namespace {

namespace keys = item_keys;
using KVO_Core::Config;
using KVO_Core::SyncItem;
using KVO_Core::SyncPath;
using Utilities::util::string_to_wstring;

// These are fixed English words for the JSON output; the plain listing prints translated texts for
// the same flag instead.
std::string direction(SyncItem const& item) {
  return item.flags.twoWaySync ? "two-way" : "one-way";
}

}  // namespace

std::string utf8(std::wstring const& text) { return Utilities::util::wstring_to_string(text); }

// values yields one pair per exclusion pattern, so an "exclusions" line may repeat. Values go
// through printable before they are printed.
void print_entry(keys::Tree const& entry) {
  for (auto const& [key, value] : keys::values(entry))
    std::printf("  %s=%s\n", key.c_str(), printable(value).c_str());
}

// A missing side becomes an empty string, so the listing and the JSON get an empty source or
// target instead of a failure.
std::string side_text(std::unique_ptr<SyncPath> const& side) {
  return side ? utf8(side->path()) : std::string();
}

int list(Arguments& args) {
  bool const json = args.flag("json");
  // Exactly one positional is allowed: the verb itself.
  args.finish(1, 1);
  // Before the first item there is no file: an empty list, no failure.
  load_config(true);
  auto const items = Config::instance()->syncitems();
  auto const refused = Config::instance()->refused_items();
  if (json) {
    // The array is built by hand. While it holds only "[" its size is 1, so the first object gets
    // no separator and later ones get ",\n ". The check spans both loops, so refused entries
    // continue the same array.
    std::string out = "[";
    for (SyncItem const& item : items)
      out += std::string(out.size() > 1 ? ",\n " : "") +
             "{\"name\": " + json_quoted(utf8(item.name)) +
             ", \"type\": " + json_quoted(utf8(KVO_Core::sync_item_type_key(item.type))) +
             ", \"direction\": " + json_quoted(direction(item)) +
             ", \"source\": " + json_quoted(side_text(item.source())) +
             ", \"target\": " + json_quoted(side_text(item.target())) + "}";
    // Refused entries carry a "refused" reason instead of type and direction, and their source and
    // target are texts as the file holds them.
    for (KVO_Core::RefusedItem const& item : refused)
      out += std::string(out.size() > 1 ? ",\n " : "") +
             "{\"name\": " + json_quoted(utf8(item.name)) +
             ", \"refused\": " + json_quoted(utf8(item.reason)) +
             ", \"source\": " + json_quoted(utf8(item.source)) +
             ", \"target\": " + json_quoted(utf8(item.target)) + "}";
    std::printf("%s]\n", out.c_str());
    return 0;
  }
  // The fixed column widths are 20, 16 and 8; longer values push the later columns to the right.
  for (SyncItem const& item : items)
    std::printf("%-20s %-16s %-8s %s -> %s\n", printable(item.name).c_str(),
                printable(KVO_Core::sync_item_type_key(item.type)).c_str(),
                text(item.flags.twoWaySync ? "fe_item_two_way" : "fe_item_one_way").c_str(),
                printable(side_text(item.source())).c_str(),
                printable(side_text(item.target())).c_str());
  for (KVO_Core::RefusedItem const& item : refused)
    std::printf("%-20s %s\n", printable(item.name).c_str(),
                text("fe_item_not_used", {utf8(item.reason)}).c_str());
  // The "none" text is printed only when there are neither usable nor refused items.
  if (items.empty() && refused.empty()) say("fe_item_none");
  return 0;
}

int show(Arguments& args) {
  bool const json = args.flag("json");
  // Exactly two positionals are allowed: the verb and the item's name.
  args.finish(2, 2);
  load_config();
  std::string const name = args.positionals()[1];
  std::wstring const wide_name = string_to_wstring(name);
  // An entry the service refuses is shown as the file holds it, with the reason.
  if (!Config::instance()->find_by_name(wide_name))
    if (auto refused = Config::instance()->find_refused(wide_name))
      if (auto entry = Config::instance()->refused_entry(wide_name)) {
        if (json) {
          std::printf("{\"refused\": %s, \"entry\": %s}\n",
                      json_quoted(utf8(refused->reason)).c_str(),
                      utf8(Utilities::json::to_text(*entry)).c_str());
          // The entry is shown, but the exit status still reports the item as not in use.
          return EXIT_FAILED;
        }
        say("fe_item_shown_refused", {name, utf8(refused->reason)});
        print_entry(*entry);
        return EXIT_FAILED;
      }
  // entry_of rebuilds the entry from the item as the service read it, in the same shape as the
  // refused entries above.
  keys::Tree const entry = keys::entry_of(item_named(name));
  if (json) {
    std::printf("%s", utf8(Utilities::json::to_text(entry)).c_str());
    return 0;
  }
  say("fe_item_shown", {name});
  print_entry(entry);
  return 0;
}

}  // namespace frontend::item_listing
