#include "core/run/SkippedNames.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/run/LeftOut.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

// A folder as one kind of listing names it, with its account, and the reason its entries are
// skipped.
using Key = std::pair<std::string, std::wstring>;

// What has been logged, per folder and reason. It outlives every pass (a lasting skip is logged
// once, not at every pass) and holds only folders whose listings skip something now.
class Logged {
 public:
  bool insert(Key const& folder, std::string const& name) {
    std::lock_guard lock(mutex_);
    return names_[folder].insert(name).second;
  }
  void keep_only(Key const& folder, std::set<std::string> const& names) {
    std::lock_guard lock(mutex_);
    if (names.empty()) {
      names_.erase(folder);
      return;
    }
    auto const found = names_.find(folder);
    if (found == names_.end()) return;
    std::erase_if(found->second, [&](std::string const& name) { return !names.contains(name); });
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::set<std::string>> names_;
};

Logged& logged() {
  static Logged instance;
  return instance;
}

}  // namespace

SkippedNames::SkippedNames(std::wstring folder, char const* message_id, std::wstring const& account)
    : folder_(account.empty() ? std::move(folder) : account + L":" + folder),
      message_id_(message_id) {}

SkippedNames SkippedNames::listing(std::wstring folder, std::wstring const& account) {
  SkippedNames names(std::move(folder), "listing_entry_skipped", account);
  names.counted_ = true;
  return names;
}

void SkippedNames::skip(std::string const& name) {
  ++left_out_;
  if (counted_)
    report_listing_entry_skipped(folder_ + L"/" + Utilities::util::string_to_wstring(name));
  if (!names_.insert(name).second || !logged().insert({message_id_, folder_}, name)) return;
  Utilities::log_at(Utilities::LogLevel::Warning, Utilities::translation::translate(message_id_),
                    folder_, L"-", Utilities::util::string_to_wstring(name));
}

void SkippedNames::settle() { logged().keep_only({message_id_, folder_}, names_); }

}  // namespace KVO_Core
