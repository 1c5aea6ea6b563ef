#include "core/cloud/s3/S3Store.h"

namespace KVO_Core::s3 {

namespace {

class S3WebStore final : public WebStore {
 public:
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override {
    return s3::stat(account, path, &times_);
  }
  std::optional<webdav::Entry> stat_file(SshAccount const& account,
                                         std::string const& path) const override {
    return s3::stat_file(account, path, &times_);
  }
  webdav::Listing list(SshAccount const& account, std::string const& folder) const override {
    return s3::list(account, folder, &times_);
  }
  void make_directory(SshAccount const& account, std::string const& path) const override {
    s3::make_directory(account, path);
  }
  void remove(SshAccount const& account, std::string const& path) const override {
    s3::remove(account, path, &times_);
  }
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    s3::move(account, from, to, &times_);
  }
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    return s3::download(account, remote, local, &times_);
  }
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote) const override {
    return s3::upload(local, account, remote, &times_);
  }
  std::wstring_view kind_name() const override { return L"S3"; }
  bool lists_known_times() const override { return true; }
  bool upload_answer_proves_size() const override { return true; }
  bool copies_at_once() const override { return true; }
  // The time travels as the object's metadata, which stat reads back unchanged unless it is
  // negative: then the server's own time stands in.
  bool upload_keeps_time(std::int64_t seconds) const override { return seconds >= 0; }
  bool abort_upload(SshAccount const& account, std::string const& remote,
                    std::string const& upload_id) const override {
    s3::abort_upload(account, remote, upload_id);
    return true;
  }
  bool abort_uploads_of(SshAccount const& account, std::string const& remote) const override {
    s3::abort_uploads_of(account, remote);
    return true;
  }

 private:
  // Lives as long as the process: what a pass learnt of the objects' own times answers the
  // listings of later passes.
  mutable KnownTimes times_;
};

}  // namespace

WebStore const& store() {
  static S3WebStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::s3
