// The places an item reaches, each with an account named "box" where it is a server's, as another
// client sees them: a local folder, a loopback SFTP server, an Apache WebDAV server and an S3
// server. Another client reads, writes and replaces files there behind the service's back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/s3/S3Request.h"
#include "core/cloud/s3/S3Store.h"
#include "core/run/RemoteFailure.h"
#include "core/run/RunContext.h"
#include "daemon/sftp_service_fixture.h"
#include "support/s3_server.h"
#include "support/webdav_server.h"

namespace frontend_test {

using namespace service_test;

class Store {
 public:
  virtual ~Store() = default;
  virtual std::string problem() const = 0;
  // The accounts the item's configuration needs: none for a local folder.
  virtual std::vector<Account> accounts() const = 0;
  // The item's folder there, as the configuration names it.
  virtual std::string target() const = 0;
  // The file's content below the folder; none when no file stands there.
  virtual std::optional<std::string> read(std::string const& relative) const = 0;
  // Another client's upload, stamped now.
  virtual void overwrite(std::string const& relative, std::string const& content) const = 0;
  // The time the store shows for the file, in whole seconds since 1970.
  virtual std::int64_t time_of(std::string const& relative) const = 0;
  // Another client deletes the file and puts a folder of its name holding `inner`.
  virtual void replace_by_folder(std::string const& relative, std::string const& inner,
                                 std::string const& content) const = 0;
  // Whether the service's upload of the file has begun and not ended: its staging file stands,
  // or its multipart upload is open.
  virtual bool upload_under_way(std::string const& relative) const = 0;
};

inline std::optional<std::string> file_content(fs::path const& file) {
  if (!fs::is_regular_file(file)) return std::nullopt;
  return test_support::read_file(file);
}

// A store whose files the test reaches on this machine's disk.
class DiskStore : public Store {
 public:
  std::optional<std::string> read(std::string const& relative) const override {
    return file_content(root() / relative);
  }
  void overwrite(std::string const& relative, std::string const& content) const override {
    test_support::write_file(root() / relative, content);
    handed();
  }
  std::int64_t time_of(std::string const& relative) const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(fs::last_write_time(root() / relative))
                   .time_since_epoch())
        .count();
  }
  void replace_by_folder(std::string const& relative, std::string const& inner,
                         std::string const& content) const override {
    fs::remove(root() / relative);
    test_support::write_file(root() / relative / inner, content);
    handed();
  }
  bool upload_under_way(std::string const& relative) const override {
    return fs::exists(root() / (relative + ".kvo-part"));
  }

 protected:
  // The item's folder on the disk.
  virtual fs::path root() const = 0;
  // What the test wrote below root() goes to the server's user.
  virtual void handed() const {}
};

class LocalStore : public DiskStore {
 public:
  std::string problem() const override { return ""; }
  std::vector<Account> accounts() const override { return {}; }
  std::string target() const override { return root().string(); }

 protected:
  fs::path root() const override { return dir_.path() / "bak"; }

 private:
  test_support::TempDir dir_;
};

class SftpStore : public DiskStore {
 public:
  std::string problem() const override { return server_.started() ? "" : "no sshd"; }
  std::vector<Account> accounts() const override {
    Account a;
    a.name = "box";
    a.port = server_.port();
    a.key_file = server_.client_key().string();
    return {a};
  }
  std::string target() const override { return "box:" + root().string(); }

 protected:
  fs::path root() const override { return data_.path() / "bak"; }

 private:
  test_support::TempDir dir_;
  test_support::SftpServer server_{dir_.path() / "server"};
  test_support::TempDir data_;
};

class WebdavStore : public DiskStore {
 public:
  std::string problem() const override { return server_.started() ? "" : "no Apache"; }
  std::vector<Account> accounts() const override {
    Account a;
    a.name = "box";
    a.host = "";
    a.user = test_support::WebdavServer::user();
    a.password = test_support::WebdavServer::password();
    a.url = server_.url();
    return {a};
  }
  std::string target() const override { return "box:/bak"; }

 protected:
  fs::path root() const override { return server_.root() / "bak"; }
  void handed() const override { server_.adopt(); }

 private:
  test_support::TempDir dir_;
  test_support::WebdavServer server_{dir_.path() / "server"};
};

class S3Store : public Store {
 public:
  S3Store() {
    if (server().started()) bucket_ = server().new_bucket();
    account_.kind = KVO_Core::SshAccount::S3;
    account_.url = server().endpoint();
    account_.region = server().region();
    account_.set_user(server().access_key());
    account_.set_password(server().secret_key());
  }
  std::string problem() const override { return server().started() ? "" : server().problem(); }
  std::vector<Account> accounts() const override {
    Account a;
    a.name = "box";
    a.host = "";
    a.user = server().access_key();
    a.password = server().secret_key();
    a.url = server().endpoint();
    a.s3 = true;
    return {a};
  }
  std::string target() const override { return "box:/" + bucket_ + "/bak"; }
  std::optional<std::string> read(std::string const& relative) const override {
    NotStopping const not_stopping;
    fs::path const copy = scratch_.path() / "copy";
    fs::remove(copy);
    try {
      if (KVO_Core::s3::store().download(account_, key(relative), copy) ==
          KVO_Core::CopyResult::Done)
        return test_support::read_file(copy);
    } catch (KVO_Core::RemoteFailure const&) {
      // Not there.
    }
    return std::nullopt;
  }
  void overwrite(std::string const& relative, std::string const& content) const override {
    server().put_object(bucket_, "bak/" + relative, content);
  }
  std::int64_t time_of(std::string const& relative) const override {
    NotStopping const not_stopping;
    std::optional<KVO_Core::webdav::Entry> const entry =
        KVO_Core::s3::store().stat(account_, key(relative));
    return entry ? entry->mtime : 0;
  }
  void replace_by_folder(std::string const& relative, std::string const& inner,
                         std::string const& content) const override {
    NotStopping const not_stopping;
    try {
      KVO_Core::s3::store().remove(account_, key(relative));
    } catch (KVO_Core::RemoteFailure const&) {
      // Not there.
    }
    server().put_object(bucket_, "bak/" + relative + "/" + inner, content);
  }
  bool upload_under_way(std::string const& relative) const override {
    NotStopping const not_stopping;
    try {
      auto const answer = KVO_Core::s3::answered_xml(
          account_, {"GET", bucket_, "", {{"uploads", ""}, {"prefix", "bak/" + relative}}, {}});
      return answer.get_child_optional("ListMultipartUploadsResult.Upload").has_value();
    } catch (std::exception const&) {
      return false;
    }
  }

 private:
  // The store's own calls made here are no pass's: nothing asks them to stop.
  struct NotStopping {
    std::atomic<bool> running{false};
    KVO_Core::RunContext::StopOverride override{running};
  };
  static test_support::S3Server const& server() { return test_support::S3Server::shared(); }
  std::string key(std::string const& relative) const { return bucket_ + "/bak/" + relative; }

  std::string bucket_;
  KVO_Core::SshAccount account_;
  test_support::TempDir scratch_;
};

struct Kind {
  char const* name;
  std::unique_ptr<Store> (*make)();
};

inline void PrintTo(Kind const& kind, std::ostream* out) { *out << kind.name; }

inline Kind const LOCAL{"Local", [] { return std::unique_ptr<Store>(new LocalStore); }};
inline Kind const SFTP{"Sftp", [] { return std::unique_ptr<Store>(new SftpStore); }};
inline Kind const WEBDAV{"Webdav", [] { return std::unique_ptr<Store>(new WebdavStore); }};
inline Kind const S3{"S3", [] { return std::unique_ptr<Store>(new S3Store); }};
inline auto const kind_name = [](auto const& info) { return std::string(info.param.name); };

}  // namespace frontend_test
