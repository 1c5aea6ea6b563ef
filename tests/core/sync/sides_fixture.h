// Sides an engine test can run on, each with an existing empty folder where a case may write:
// this machine, an account no configuration knows, and accounts on the loopback sshd, Apache
// WebDAV and S3 servers, added to the configuration and taken out of it again at the end.
#pragma once

#include <memory>
#include <string>

#include "core/config/Config.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/SshSessionScope.h"
#include "core/sync/sides/LocalPlace.h"
#include "core/sync/sides/RemotePlace.h"
#include "engine_fixture.h"
#include "support/s3_server.h"
#include "support/sftp_server.h"
#include "support/webdav_server.h"

namespace sides_test {

using namespace KVO_Core;
using engine_test::w;
namespace fs = std::filesystem;

// A side under test and an existing empty folder on it where a case may write.
class SideUnderTest {
 public:
  virtual ~SideUnderTest() = default;
  virtual Place const& side() const = 0;
  virtual std::wstring root() const = 0;
  virtual bool serves() const = 0;
  // Times and rights are set by the side itself, not only by its uploads.
  virtual bool sets_times() const = 0;
  // The store tells its free room (a web store does not).
  virtual bool tells_room() const = 0;
  // Why the side could not be made ready; empty when it is.
  virtual std::string problem() const { return {}; }
};

class LocalSide : public SideUnderTest {
 public:
  Place const& side() const override { return place_; }
  std::wstring root() const override { return w(dir_.path()); }
  bool serves() const override { return true; }
  bool sets_times() const override { return true; }
  bool tells_room() const override { return true; }

 private:
  test_support::TempDir dir_;
  LocalPlace place_;
};

// An account that no configuration knows: reading fails for want of the account, writing as the
// remote layer does for a store it cannot write to.
class UnreachableRemoteSide : public SideUnderTest {
 public:
  Place const& side() const override { return place_; }
  std::wstring root() const override { return L"nosuchaccount:/srv/data"; }
  bool serves() const override { return false; }
  bool sets_times() const override { return false; }
  bool tells_room() const override { return false; }

 private:
  RemotePlace place_{L"nosuchaccount:/srv/data"};
};

// A side on an account of the configuration, taken out of it again at the end.
class AccountSide : public SideUnderTest {
 public:
  ~AccountSide() override {
    auto const all = Config::instance()->ssh_accounts_snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name() == name_) {
        Config::instance()->remove_ssh_account(i);
        break;
      }
  }
  Place const& side() const override { return place_; }
  std::wstring root() const override { return root_; }
  bool serves() const override { return true; }
  bool sets_times() const override { return false; }
  std::string problem() const override { return problem_; }

 protected:
  explicit AccountSide(std::string const& name) : name_(name) {}
  // Adds the account and makes the side's empty folder at `folder` (a path of the account).
  void open(SshAccount account, std::string const& folder) {
    account.set_name(name_);
    Config::instance()->add(account, true);
    root_ = Utilities::util::string_to_wstring(name_ + ":" + folder);
    if (!ssh_mkdir_p(root_)) problem_ = "the side's folder could not be made";
    ssh_take_failure_reason();
  }
  std::string problem_;

 private:
  std::string name_;
  std::wstring root_;
  RemotePlace place_{Utilities::util::string_to_wstring(name_ + ":/")};
};

// The loopback sshd, logged in to as root with the server's key; HOME lies in a temp folder so
// that known_hosts never lands in the real one.
class SftpBackend : public AccountSide {
 public:
  SftpBackend() : AccountSide("conform_sftp") {
    if (!server_.started()) {
      problem_ = "the loopback sshd did not start";
      return;
    }
    SshAccount account;
    account.set_user("root");
    account.set_host("127.0.0.1");
    account.port = server_.port();
    account.keyFile = server_.client_key().string();
    open(account, (data_.path() / "side").string());
  }
  bool tells_room() const override { return true; }
  test_support::SftpServer const& server() const { return server_; }

 private:
  test_support::TempDir home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  test_support::TempDir server_dir_;
  test_support::SftpServer server_{server_dir_.path() / "server"};
  test_support::TempDir data_;
  // One session for the whole case, as in a pass; closed before the server stops.
  SshSessionScope sessions_;
};

// The loopback Apache with mod_dav.
class WebdavSide : public AccountSide {
 public:
  WebdavSide() : AccountSide("conform_dav") {
    if (!server_.started()) {
      problem_ = "the loopback Apache did not start";
      return;
    }
    SshAccount account;
    account.set_user(test_support::WebdavServer::user());
    account.set_password(test_support::WebdavServer::password());
    account.url = server_.url();
    open(account, "/side");
  }
  bool tells_room() const override { return false; }

 private:
  test_support::TempDir dir_;
  test_support::WebdavServer server_{dir_.path() / "server"};
};

// A new bucket of the run's loopback S3 server.
class S3Side : public AccountSide {
 public:
  S3Side() : AccountSide("conform_s3") {
    test_support::S3Server const& server = test_support::S3Server::shared();
    if (!server.started()) {
      problem_ = server.problem();
      return;
    }
    SshAccount account;
    account.kind = SshAccount::S3;
    account.url = server.endpoint();
    account.region = server.region();
    account.set_user(server.access_key());
    account.set_password(server.secret_key());
    open(account, "/" + server.new_bucket() + "/side");
  }
  bool tells_room() const override { return false; }
};

// A web store of OAuth logins on its loopback stand-in, which the token endpoints point at. Each
// side names its account anew: tokens and folder ids are kept per account name for the process.
}  // namespace sides_test
