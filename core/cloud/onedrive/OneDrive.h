// The OneDrive store: the seven web store operations on the graph drive API, items addressed by
// path below the signed-in user's drive root. Every graph call carries a fresh bearer token; the
// download and upload addresses that graph hands out get none. Failures are thrown as
// RemoteFailure (SshUnreachable or http::Error); a stop request makes a transfer Cancelled.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/Entry.h"
#include "core/cloud/WebStore.h"
#include "core/config/Accounts.h"
#include "core/run/CopyResult.h"

namespace KVO_Core::one_drive {

// A listing that needs more pages than this fails rather than running on.
inline constexpr std::size_t MAX_LISTING_PAGES = 10000;

class OneDriveStore final : public WebStore {
 public:
  // None when nothing is at the path; the drive root is always a folder.
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override;
  // Every page of the folder's children; a next page is followed only on the account's own server.
  std::vector<webdav::Entry> list(SshAccount const& account,
                                  std::string const& folder) const override;
  // A folder already at the path counts as made.
  void make_directory(SshAccount const& account, std::string const& path) const override;
  // A folder goes with its contents; a missing item fails with file_not_exist.
  void remove(SshAccount const& account, std::string const& path) const override;
  // Never replaces anything at `to` (in any letter case): that fails before a change.
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override;
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override;
  // Files above 0 bytes go up in pieces of PIECE_SIZE through one upload session, which the
  // service commits only with the last piece.
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote) const override;
  std::wstring_view kind_name() const override { return L"OneDrive"; }
  // OneDrive refuses a backslash in a name.
  bool holds_name(std::string_view name) const override;
  oauth::Provider const* oauth_provider() const override;
};

// The one store of every account of this kind, for the dispatch by kind.
OneDriveStore const& store();

}  // namespace KVO_Core::one_drive
