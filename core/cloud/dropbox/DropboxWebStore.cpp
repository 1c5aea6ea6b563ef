/*
 * Presents the Dropbox free functions as a WebStore. Each of the seven operations forwards its
 * arguments unchanged to its dropbox:: namesake and passes back the result. The object itself adds
 * only the name used in log lines and the OAuth provider. store() hands out one function-local
 * static instance for the dispatch by kind.
 */
#include "core/cloud/dropbox/Dropbox.h"

#include "core/cloud/oauth/Providers.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core::dropbox {

namespace {

class DropboxWebStore final : public WebStore {
 public:
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override {
    return dropbox::stat(account, path);
  }
  webdav::Listing list(SshAccount const& account, std::string const& folder) const override {
    return dropbox::list(account, folder);
  }
  void make_directory(SshAccount const& account, std::string const& path) const override {
    dropbox::make_directory(account, path);
  }
  void remove(SshAccount const& account, std::string const& path) const override {
    dropbox::remove(account, path);
  }
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    dropbox::move(account, from, to);
  }
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    return dropbox::download(account, remote, local);
  }
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote) const override {
    return dropbox::upload(local, account, remote);
  }
  // The name that log lines use for this store.
  std::wstring_view kind_name() const override { return L"Dropbox"; }
  // Dropbox refuses a backslash in a name.
  bool holds_name(std::string_view name) const override {
    return Utilities::FilesystemUtil::plain_entry_name(name);
  }
  // A non-null provider makes the refresh token the account's login, so the account needs an
  // interactive login before its first pass.
  oauth::Provider const* oauth_provider() const override { return &oauth::dropbox(); }
};

}  // namespace

WebStore const& store() {
  // Built once, on the first call, and initialised thread-safely under C++11 rules; every Dropbox
  // account shares this one object.
  static DropboxWebStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::dropbox
