// The dispatch by account kind: which accounts a web store serves, and which store that is. This
// is the one place that tells the kinds apart; everything else asks the store it gives (or, for
// an SFTP account, that there is none). The seven operations here forward to the account's store
// and keep its contract (core/cloud/WebStore.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/Entry.h"
#include "core/cloud/WebStore.h"
#include "core/config/Accounts.h"
#include "core/run/CopyResult.h"

namespace KVO_Core::cloud_store {

// True for the kinds GoogleDrive to S3, and for Ssh with a url (WebDAV); false means an SFTP
// account.
bool handles(SshAccount const& account);

// The store of the account's kind: Google Drive, OneDrive, Dropbox or S3 by their kinds, WebDAV
// for every other kind. Meant for accounts that handles() accepted.
WebStore const& store_for(SshAccount const& account);

// The OAuth provider of the account's store; none for an SFTP account and for a store whose login
// is a password.
oauth::Provider const* oauth_provider(SshAccount const& account);

// Tells every store that a pass starts.
void pass_starts();

std::optional<webdav::Entry> stat(SshAccount const& account, std::string const& path);
std::optional<webdav::Entry> stat_file(SshAccount const& account, std::string const& path);
webdav::Listing list(SshAccount const& account, std::string const& folder);
void make_directory(SshAccount const& account, std::string const& path);
void remove(SshAccount const& account, std::string const& path);
void move(SshAccount const& account, std::string const& from, std::string const& to);
CopyResult download(SshAccount const& account, std::string const& remote,
                    std::filesystem::path const& local);
CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                  std::string const& remote, UploadCondition const& condition = {});

}  // namespace KVO_Core::cloud_store
