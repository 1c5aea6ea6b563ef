/*
 * Presents the Google Drive free functions as a WebStore. Each of the seven operations forwards to
 * its google_drive:: namesake, and the start of a pass is handed to forget_folder_ids. The OAuth
 * provider is Google's. store() returns one function-local static instance that every Drive
 * account shares.
 */
#include "core/cloud/gdrive/GoogleDrive.h"

#include "core/cloud/oauth/Providers.h"

namespace KVO_Core::google_drive {

namespace {

class DriveWebStore final : public WebStore {
 public:
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override {
    return google_drive::stat(account, path);
  }
  webdav::Listing list(SshAccount const& account, std::string const& folder) const override {
    return google_drive::list(account, folder);
  }
  void make_directory(SshAccount const& account, std::string const& path) const override {
    google_drive::make_directory(account, path);
  }
  void remove(SshAccount const& account, std::string const& path) const override {
    google_drive::remove(account, path);
  }
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    google_drive::move(account, from, to);
  }
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    return google_drive::download(account, remote, local);
  }
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote) const override {
    return google_drive::upload(local, account, remote);
  }
  std::wstring_view kind_name() const override { return L"Google Drive"; }
  // Called when a pass starts, so that folders another client changed since the last pass are
  // looked up again rather than taken from memory.
  void pass_starts() const override { forget_folder_ids(); }
  // Google's provider makes the refresh token the account's login, so an interactive login comes
  // before the first pass.
  oauth::Provider const* oauth_provider() const override { return &oauth::google(); }
};

}  // namespace

WebStore const& store() {
  // Built once, on the first call, with thread-safe initialisation under C++11 rules.
  static DriveWebStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::google_drive
