// Entries a listing leaves out. Each is logged once with its folder (and account) while listings
// keep holding it; a name that left a complete listing and came back is logged again.
#pragma once

#include <set>
#include <string>

namespace KVO_Core {

class SkippedNames {
 public:
  // `folder` names the listed folder in the lines, as the caller shows it; `message_id` says why
  // its entries are skipped. The lines of a folder of an account name it ("account:folder"), and
  // accounts with folders of the same path do not hide each other's lines.
  explicit SkippedNames(std::wstring folder, char const* message_id = "listing_entry_skipped",
                        std::wstring const& account = {});
  // For a remote listing: each entry skipped is also an entry the item run leaves out (LeftOut.h),
  // as a local name that is not UTF-8 is.
  static SkippedNames listing(std::wstring folder, std::wstring const& account = {});

  // Notes one left-out entry by its name (or key) as the listing gave it; logs it when it is
  // not logged yet for this folder.
  void skip(std::string const& name);
  // The listing was complete: names of this folder logged earlier and absent now are forgotten.
  void settle();
  // How many entries this listing left out: a listing that left something out does not show
  // that its folder is empty.
  std::size_t left_out() const { return left_out_; }

 private:
  std::wstring folder_;
  char const* message_id_;
  std::set<std::string> names_;
  std::size_t left_out_ = 0;
  bool counted_ = false;
};

}  // namespace KVO_Core
