// restore list [PATH] [--json] / restore put-back N... [--to DIR]: what the recycle bin and the
// backup versions hold, and putting chosen ones back, never over an existing file.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/Config.h"
#include "core/versions/Restore.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/JsonOut.h"
#include "frontend/RestoreList.h"
#include "frontend/TimeText.h"
#include "frontend/Units.h"

namespace frontend {

namespace {

namespace fs = std::filesystem;
using KVO_Core::restore::Restorable;

char const* kind_word(Restorable const& entry) {
  return entry.kind == Restorable::Kind::Deleted ? "deleted" : "version";
}

// Whether `path` is `folder` or lies below it, lexically.
bool under(fs::path const& path, fs::path const& folder) {
  auto const relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

int list(Arguments& args) {
  bool const json = args.flag("json");
  args.finish(1, 2);
  load_config();
  std::optional<fs::path> within;
  if (args.positionals().size() == 2) within = fs::absolute(args.positionals()[1]);
  std::atomic<bool> const stop{false};
  std::vector<Restorable> entries =
      KVO_Core::restore::find(KVO_Core::Config::instance()->syncitems(), stop);
  // Only what is shown is kept: put-back takes the numbers the person saw, nothing else.
  if (within)
    std::erase_if(entries, [&](Restorable const& entry) { return !under(entry.origin, *within); });
  if (!restore_list::keep(entries))
    fail("fe_restore_list_not_kept", {restore_list::file().string()});
  std::size_t shown = 0;
  if (json) std::printf("[");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Restorable const& entry = entries[i];
    auto const when = std::chrono::time_point_cast<std::chrono::seconds>(entry.when);
    if (json) {
      std::printf(
          "%s\n {\"number\": %zu, \"kind\": \"%s\", \"when\": \"%s\", \"size\": %llu, "
          "\"origin\": %s, \"location\": %s}",
          shown ? "," : "", i + 1, kind_word(entry), time_json(when).c_str(),
          static_cast<unsigned long long>(entry.size), json_quoted(entry.origin.string()).c_str(),
          json_quoted(entry.location.string()).c_str());
    } else {
      std::printf(
          "%4zu  %-7s  %s  %10s  %s\n", i + 1,
          text(entry.kind == Restorable::Kind::Deleted ? "fe_kind_deleted" : "fe_kind_version")
              .c_str(),
          time_text(when).c_str(), size_text(entry.size).c_str(),
          printable(entry.origin.string()).c_str());
    }
    ++shown;
  }
  if (json)
    std::printf("%s]\n", shown ? "\n" : "");
  else if (shown == 0)
    say("fe_restore_nothing");
  return 0;
}

std::size_t number_of(std::string const& word, std::size_t count) {
  auto const number = whole_number(word, 1, count);
  if (!number) fail("fe_restore_no_such_number", {word});
  return static_cast<std::size_t>(*number);
}

int put_back(Arguments& args) {
  std::optional<std::string> const to = args.option("to");
  args.finish(2, SIZE_MAX);
  for (std::size_t i = 1; i < args.positionals().size(); ++i)
    if (!whole_number(args.positionals()[i], 1, SIZE_MAX))
      throw UsageError(text("fe_restore_no_such_number", {args.positionals()[i]}));
  // The settings name the recycle bin that the entries leave.
  load_config();
  auto const entries = restore_list::kept();
  if (!entries) fail("fe_restore_list_first");
  // Every number is checked before anything moves: a typo must not leave half a restore done.
  std::vector<std::size_t> numbers;
  for (std::size_t i = 1; i < args.positionals().size(); ++i) {
    std::size_t const number = number_of(args.positionals()[i], entries->size());
    // The second put-back of an entry would fail after the first had moved it.
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end())
      throw UsageError(text("fe_restore_number_twice", {std::to_string(number)}));
    numbers.push_back(number);
  }
  for (std::size_t number : numbers) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status((*entries)[number - 1].location, ec)))
      fail("fe_restore_gone", {std::to_string(number)});
  }
  bool all = true;
  for (std::size_t number : numbers) {
    Restorable const& entry = (*entries)[number - 1];
    fs::path const into = to ? fs::absolute(*to) : entry.origin.parent_path();
    auto const placed = KVO_Core::restore::put_back(entry, into);
    if (placed) {
      record("fe_restore_placed", {std::to_string(number), placed->string()});
    } else {
      complain("fe_restore_failed", {std::to_string(number), entry.origin.string()});
      all = false;
    }
  }
  return all ? 0 : EXIT_FAILED;
}

int restore_command(Arguments& args) {
  return run_verb(args, {{"list", list}, {"put-back", put_back}});
}

}  // namespace

Command const restore_row{
    "restore", "fe_restore_summary", "fe_restore_usage", restore_command, {"to"}};

}  // namespace frontend
