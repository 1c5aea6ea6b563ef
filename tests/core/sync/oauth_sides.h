// Sides on the loopback stand-ins of the stores that log in by OAuth: Drive, OneDrive, Dropbox.
#pragma once

#include <string>

#include "core/cloud/test_endpoints.h"
#include "sides_fixture.h"
#include "support/fake_cloud.h"
#include "support/fake_store.h"

namespace sides_test {

// Builds sides that open a remote account against a loopback server standing in for an OAuth
// store. Each concrete side starts its server, stops with a problem text if the server did not
// start, fills an SshAccount with a kind, a refresh token as its password and a server URL, then
// calls open_at. open_at points the cloud endpoints at the server before opening the account at
// /side. The base gives every side an account name from a shared counter and a temporary HOME that
// lasts as long as the side.
class OAuthSide : public AccountSide {
 public:
  // None of these sides reports free room, so the room case expects the answer to be unknown.
  bool tells_room() const override { return false; }

 protected:
  explicit OAuthSide(std::string const& kind)
      : AccountSide("conform_" + kind + std::to_string(++sides_made_)) {}
  // Opens the side on the stand-in at `base`, or says why it cannot.
  void open_at(std::string const& base, SshAccount account) {
    // If the endpoints cannot be pointed at base, the side stays unopened and keeps the
    // assertion's message as its problem.
    if (::testing::AssertionResult const moved = cloud_test::endpoints_at(base); !moved) {
      problem_ = moved.message();
      return;
    }
    open(account, "/side");
  }

 private:
  // Shared by all sides and raised before use, so the names run conform_gdrive1, conform_onedrive2
  // and so on.
  static inline int sides_made_ = 0;
  test_support::TempDir home_;
  // Declared after home_, so the temporary folder exists before HOME is set to it.
  test_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

// Drive on tests/support/fake_cloud.py.
class DriveSide : public OAuthSide {
 public:
  DriveSide() : OAuthSide("gdrive") {
    if (!cloud_.started()) {
      problem_ = "the loopback Drive did not start";
      return;
    }
    SshAccount account;
    account.kind = SshAccount::GoogleDrive;
    account.set_password("refresh-1");
    account.url = cloud_.base();
    open_at(cloud_.base(), account);
  }

 private:
  test_support::TempDir dir_;
  // Declared after dir_, so the folder the server runs in exists before the server starts.
  test_support::FakeCloud cloud_{dir_.path()};
};

// OneDrive or Dropbox on tests/support/fake_store.sh.
class GraphOrBoxSide : public OAuthSide {
 public:
  explicit GraphOrBoxSide(std::string const& store)
      : OAuthSide(store), server_(dir_.path() / "server", store) {
    if (!server_.started()) {
      problem_ = "the loopback " + store + " did not start";
      return;
    }
    bool const onedrive = store == "onedrive";
    SshAccount account;
    account.kind = onedrive ? SshAccount::OneDrive : SshAccount::Dropbox;
    account.set_password("refresh-token");
    // The account URL carries the API prefix: /v1.0 for onedrive, /2 for dropbox. The endpoints
    // are set to the bare address.
    account.url = server_.address(onedrive ? "/v1.0" : "/2");
    open_at(server_.address(), account);
  }
  test_support::FakeStore const& server() const { return server_; }

 private:
  test_support::TempDir dir_;
  test_support::FakeStore server_;
};

}  // namespace sides_test
