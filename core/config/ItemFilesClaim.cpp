/*
 * Grants a pass the right to write an item's files only while it holds the configuration's lock
 * and the file still holds the item.
 */
#include "core/config/ItemFilesClaim.h"

#include <chrono>

#include "core/config/Config.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {
namespace {

// As long as a write of the configuration waits for its lock.
constexpr std::chrono::seconds PATIENCE{10};

}  // namespace

ItemFilesClaim::ItemFilesClaim(SyncItem const& item) {
  Config const* config = Config::instance();
  std::wstring const path = config->config_path();
  // With no configuration path no lock is taken, and the grant rests on file_holds_item alone.
  if (!path.empty()) {
    lock_.emplace(Utilities::to_path(path), PATIENCE);
    if (!lock_->held()) {
      Utilities::log_at(
          Utilities::LogLevel::Warning,
          Utilities::translation::translate(
              "item_files_config_busy",
              {item.name, Utilities::from_path(ConfigLock::file_of(Utilities::to_path(path)))}));
      return;
    }
  }
  // lock_ stays held for the claim's whole life, so the answer stays true while the files are
  // written.
  granted_ = config->file_holds_item(item);
}

}  // namespace KVO_Core
