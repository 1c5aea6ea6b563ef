#include "core/config/ItemFileMoves.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "core/config/Config.h"
#include "core/config/ItemFiles.h"
#include "core/config/StateLocation.h"
#include "core/config/StatusFile.h"
#include "utilities/Logging.h"
#include "utilities/NoClobber.h"
#include "utilities/Paths.h"
#include "utilities/StagingRecord.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

namespace fs = std::filesystem;

// A folder of item files with the extensions its files have and the stem earlier versions gave
// a name that left nothing.
struct Folder {
  fs::path path;
  wchar_t const* fallback;
  std::vector<wchar_t const*> extensions;
};

std::vector<Folder> folders() {
  return {{sync_state_dir(), L"state", {L".tsv", L".settled", L".staging", L".versions"}},
          {item_status::status_dir(), L"status", {L".status"}}};
}

std::vector<fs::path> files_of(std::wstring const& item_name) {
  fs::path const state = sync_state_file_path(sync_state_dir(), item_name);
  return {state, settled_pairs_file_path(state), Utilities::staging::record_path(state),
          made_versions_file_path(state), item_status::file_path(item_name)};
}

void log_not_moved(fs::path const& from, fs::path const& to, std::error_code const& error) {
  Utilities::log_at(
      Utilities::LogLevel::Error,
      Utilities::translation::translate("item_file_not_moved",
                                        {Utilities::from_path(from), Utilities::from_path(to),
                                         Utilities::util::string_to_wstring(error.message())}));
}

void adopt(Folder const& folder, std::wstring const& name) {
  std::wstring const earlier = earlier_item_file_stem(name, folder.fallback);
  std::wstring const stem = item_file_stem(name);
  if (earlier == stem) return;
  for (wchar_t const* extension : folder.extensions) {
    fs::path const from = folder.path / Utilities::to_path(earlier + extension);
    fs::path const to = folder.path / Utilities::to_path(stem + extension);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(from, error))) continue;
    error = Utilities::no_clobber::rename(from, to);
    // Another process took it over first, or the item has made its own since.
    if (error && error != std::errc::file_exists && error != std::errc::no_such_file_or_directory)
      log_not_moved(from, to, error);
  }
}

}  // namespace

void forget_remembered_pairs(std::wstring const& item_name) {
  fs::path const state = sync_state_file_path(sync_state_dir(), item_name);
  remove_sync_state(state);
  remove_sync_state(settled_pairs_file_path(state));
}

void remove_item_files(std::wstring const& item_name) {
  forget_remembered_pairs(item_name);
  // A later item of that name never prunes what this one made.
  remove_sync_state(made_versions_file_path(sync_state_file_path(sync_state_dir(), item_name)));
  item_status::remove(item_name);
}

void move_item_files(std::wstring const& from, std::wstring const& to) {
  std::vector<fs::path> const old_files = files_of(from);
  std::vector<fs::path> const new_files = files_of(to);
  for (std::size_t i = 0; i < old_files.size(); ++i) {
    std::error_code error;
    fs::rename(old_files[i], new_files[i], error);
    if (error && error != std::errc::no_such_file_or_directory)
      log_not_moved(old_files[i], new_files[i], error);
  }
}

void remove_files_of_gone_item(SyncItem const& item) {
  if (Config::instance()->file_lacks_item(item)) remove_item_files(item.name);
}

void adopt_earlier_item_files(std::vector<std::wstring> const& names) {
  std::set<std::wstring> const distinct(names.begin(), names.end());
  std::map<std::wstring, std::size_t> stems;  // of the names now
  for (std::wstring const& name : distinct) ++stems[item_file_stem(name)];
  for (Folder const& folder : folders()) {
    std::map<std::wstring, std::size_t> earlier;  // of the names as earlier versions gave them
    for (std::wstring const& name : distinct)
      ++earlier[earlier_item_file_stem(name, folder.fallback)];
    for (std::wstring const& name : distinct) {
      std::wstring const stem = earlier_item_file_stem(name, folder.fallback);
      // The earlier stem is the name's alone: no other name had it, nor has it now (a name with
      // '%' may have had the stem another name has now). A plain name kept its stem.
      auto const now = stems.find(stem);
      if (stem != item_file_stem(name) && earlier[stem] == 1 && now == stems.end())
        adopt(folder, name);
    }
  }
}

}  // namespace KVO_Core
