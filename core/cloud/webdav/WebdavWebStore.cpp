#include "core/cloud/webdav/WebdavStore.h"

namespace KVO_Core::webdav {

namespace {

class WebdavWebStore final : public WebStore {
 public:
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override {
    return webdav::stat(account, path);
  }
  webdav::Listing list(SshAccount const& account, std::string const& folder) const override {
    return webdav::list(account, folder);
  }
  void make_directory(SshAccount const& account, std::string const& path) const override {
    webdav::make_directory(account, path);
  }
  void remove(SshAccount const& account, std::string const& path) const override {
    webdav::remove(account, path);
  }
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    webdav::move(account, from, to);
  }
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    return webdav::download(account, remote, local);
  }
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote) const override {
    return webdav::upload(local, account, remote);
  }
  std::wstring_view kind_name() const override { return L"WebDAV"; }
  // A listing and a stat read the same properties of the same answer.
  bool lists_file_times() const override { return true; }
  bool upload_answer_proves_size() const override { return true; }
  bool drops_times(SshAccount const& account) const override {
    return webdav::drops_times(account);
  }
  bool copies_at_once() const override { return true; }
};

}  // namespace

WebStore const& store() {
  static WebdavWebStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::webdav
