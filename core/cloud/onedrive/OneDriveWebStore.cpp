/*
 * Adapts the one_drive free functions to the WebStore interface. Each operation forwards its
 * arguments unchanged to the function of the same name and returns its result. store() hands out
 * one shared instance, so callers dispatching by kind all reach the same object.
 */
#include "core/cloud/onedrive/OneDrive.h"

#include "core/cloud/oauth/Providers.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core::one_drive {

namespace {

class OneDriveWebStore final : public WebStore {
 public:
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override {
    return one_drive::stat(account, path);
  }
  webdav::Listing list(SshAccount const& account, std::string const& folder) const override {
    return one_drive::list(account, folder);
  }
  void make_directory(SshAccount const& account, std::string const& path) const override {
    one_drive::make_directory(account, path);
  }
  void remove(SshAccount const& account, std::string const& path) const override {
    one_drive::remove(account, path);
  }
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    one_drive::move(account, from, to);
  }
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    return one_drive::download(account, remote, local);
  }
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote) const override {
    return one_drive::upload(local, account, remote);
  }
  std::wstring_view kind_name() const override { return L"OneDrive"; }
  // OneDrive refuses a backslash in a name.
  bool holds_name(std::string_view name) const override {
    // A name counts as holdable by the same test the OneDrive listing uses to keep or skip
    // entries.
    return Utilities::FilesystemUtil::plain_entry_name(name);
  }
  // The Microsoft provider is the one whose tokens these graph calls carry.
  oauth::Provider const* oauth_provider() const override { return &oauth::microsoft(); }
};

}  // namespace

// The function-local static is built once, on the first call, with thread-safe initialisation, and
// every later call returns that same object.
WebStore const& store() {
  static OneDriveWebStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::one_drive
