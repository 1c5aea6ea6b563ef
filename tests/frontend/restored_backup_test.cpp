// A one-way backup with versions onto each remote kind, run by the command: a source replaced by
// a file from an archive, dated before the copy on the server, reaches the server and the copy it
// replaces is kept as a version; a copy that another client changed on the server stays.
#include <atomic>
#include <memory>
#include <optional>

#include "core/cloud/s3/S3Store.h"
#include "core/run/RemoteFailure.h"
#include "core/run/RunContext.h"
#include "daemon/sftp_service_fixture.h"
#include "frontend/frontend_fixture.h"
#include "support/s3_server.h"
#include "support/webdav_server.h"

namespace {

using namespace frontend_test;

// A store the backup goes to, with an account named "box", as another client sees it.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::string problem() const = 0;
  virtual Account account() const = 0;
  // The backup's folder on the account.
  virtual std::string folder() const = 0;
  // The file's content below the folder; none when it is not there.
  virtual std::optional<std::string> read(std::string const& relative) const = 0;
  // Another client's upload, stamped now.
  virtual void overwrite(std::string const& relative, std::string const& content) const = 0;
};

std::optional<std::string> file_content(fs::path const& file) {
  if (!fs::is_regular_file(file)) return std::nullopt;
  return test_support::read_file(file);
}

class SftpStore : public Store {
 public:
  std::string problem() const override { return server_.started() ? "" : "no sshd"; }
  Account account() const override {
    Account a;
    a.name = "box";
    a.port = server_.port();
    a.key_file = server_.client_key().string();
    return a;
  }
  std::string folder() const override { return (data_.path() / "bak").string(); }
  std::optional<std::string> read(std::string const& relative) const override {
    return file_content(data_.path() / "bak" / relative);
  }
  void overwrite(std::string const& relative, std::string const& content) const override {
    test_support::write_file(data_.path() / "bak" / relative, content);
  }

 private:
  test_support::TempDir dir_;
  test_support::SftpServer server_{dir_.path() / "server"};
  test_support::TempDir data_;
};

class WebdavStore : public Store {
 public:
  std::string problem() const override { return server_.started() ? "" : "no Apache"; }
  Account account() const override {
    Account a;
    a.name = "box";
    a.host = "";
    a.user = test_support::WebdavServer::user();
    a.password = test_support::WebdavServer::password();
    a.url = server_.url();
    return a;
  }
  std::string folder() const override { return "/bak"; }
  std::optional<std::string> read(std::string const& relative) const override {
    return file_content(server_.root() / "bak" / relative);
  }
  void overwrite(std::string const& relative, std::string const& content) const override {
    test_support::write_file(server_.root() / "bak" / relative, content);
    server_.adopt();
  }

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
  Account account() const override {
    Account a;
    a.name = "box";
    a.host = "";
    a.user = server().access_key();
    a.password = server().secret_key();
    a.url = server().endpoint();
    a.s3 = true;
    return a;
  }
  std::string folder() const override { return "/" + bucket_ + "/bak"; }
  std::optional<std::string> read(std::string const& relative) const override {
    std::atomic<bool> running{false};
    KVO_Core::RunContext::StopOverride not_stopping(running);
    fs::path const copy = scratch_.path() / "copy";
    fs::remove(copy);
    try {
      if (KVO_Core::s3::store().download(account_, bucket_ + "/bak/" + relative, copy) ==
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

 private:
  static test_support::S3Server const& server() { return test_support::S3Server::shared(); }
  std::string bucket_;
  KVO_Core::SshAccount account_;
  test_support::TempDir scratch_;
};

struct Kind {
  char const* name;
  std::unique_ptr<Store> (*make)();
};

void PrintTo(Kind const& kind, std::ostream* out) { *out << kind.name; }

class RestoredBackup : public FrontEnd, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override { ASSERT_EQ(store->problem(), ""); }

  fs::path src() const { return files / "data"; }
  // Written as `cp -p` or `tar x` leave a file taken from an archive: dated June 2021.
  void from_archive(std::string const& relative, std::string const& content) const {
    test_support::write_file(src() / relative, content);
    fs::last_write_time(src() / relative,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
                            std::chrono::sys_days{std::chrono::year{2021} / 6 / 1} + 12h}));
  }
  // The item "up" from src() to the store's folder, keeping three versions.
  void configure() {
    std::string config = config_with_accounts(
        {tree_item("up", src(), "box:" + store->folder(), false, R"(, "syncDeletions": "true")")},
        {store->account()});
    std::string const off = R"("fatherSonPrinciple": "false")";
    config.replace(config.find(off), off.size(),
                   R"("fatherSonPrinciple": "true", "maxGenerations": "3")");
    write_config(config);
  }
  // One pass by the command; its summary line.
  std::string pass() const {
    Outcome const run = cli({"run", "up"});
    EXPECT_EQ(run.status, 0) << run.out << run.err << log();
    return run.out;
  }

  std::unique_ptr<Store> store = GetParam().make();
};

TEST_P(RestoredBackup, AnArchivedFileReachesTheServerAndAServerEditStays) {
  std::string const first = "the first version, longer than the one from the archive\n";
  test_support::write_file(src() / "d2/f0.txt", first);
  test_support::write_file(src() / "d2/f1.txt", "ours");
  test_support::write_file(src() / "top.txt", "top");
  configure();
  EXPECT_NE(pass().find("3 copied"), std::string::npos);
  ASSERT_EQ(store->read("d2/f0.txt"), first);

  from_archive("d2/f0.txt", "REPLACED content from archive\n");
  EXPECT_NE(pass().find(" 1 copied"), std::string::npos);
  EXPECT_EQ(store->read("d2/f0.txt"), "REPLACED content from archive\n") << log();
  EXPECT_EQ(store->read("d2/f0.txt.bak.1"), first);
  EXPECT_NE(pass().find(" 0 copied"), std::string::npos) << "a pass with nothing changed copied";

  // Replaced on the server by another client: neither an archived source nor a later pass
  // overwrites it.
  store->overwrite("d2/f1.txt", "theirs, edited there");
  from_archive("d2/f1.txt", "ours, from an archive");
  pass();
  pass();
  EXPECT_EQ(store->read("d2/f1.txt"), "theirs, edited there") << log();
  EXPECT_EQ(store->read("d2/f1.txt.bak.1"), std::nullopt);
  EXPECT_EQ(store->read("d2/f0.txt"), "REPLACED content from archive\n");
}

// On a store that keeps the times it is sent, a backup whose copies the item's state does not
// name (made before it kept them, or its state lost): a copy that still equals its source is taken
// as the service's own.
class KeptTimesBackup : public RestoredBackup {};

TEST_P(KeptTimesBackup, AnEqualCopyWithoutARecordTakesAnArchivedFileToo) {
  test_support::write_file(src() / "f0.txt", "the first version\n");
  configure();
  EXPECT_NE(pass().find("1 copied"), std::string::npos);
  fs::remove_all(data_dir() / "state");
  EXPECT_NE(pass().find(" 0 copied"), std::string::npos);
  from_archive("f0.txt", "from the archive\n");
  EXPECT_NE(pass().find(" 1 copied"), std::string::npos);
  EXPECT_EQ(store->read("f0.txt"), "from the archive\n") << log();
  EXPECT_EQ(store->read("f0.txt.bak.1"), "the first version\n");
}

Kind const SFTP{"Sftp", [] { return std::unique_ptr<Store>(new SftpStore); }};
Kind const WEBDAV{"Webdav", [] { return std::unique_ptr<Store>(new WebdavStore); }};
Kind const S3{"S3", [] { return std::unique_ptr<Store>(new S3Store); }};
auto const kind_name = [](auto const& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Kinds, RestoredBackup, ::testing::Values(SFTP, WEBDAV, S3), kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, KeptTimesBackup, ::testing::Values(SFTP, S3), kind_name);

}  // namespace
