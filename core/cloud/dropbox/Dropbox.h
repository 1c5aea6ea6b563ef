// The Dropbox store: the seven web store operations on API v2, files addressed by path. JSON
// calls go to the account's address; downloads and uploads to the content host, their argument in
// the Dropbox-API-Arg header. Every request carries a fresh bearer token. Failures are thrown as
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

namespace KVO_Core::dropbox {

// A listing that needs more pages than this fails rather than running on.
inline constexpr std::size_t MAX_LISTING_PAGES = 10000;

// The one store of every Dropbox account, for the dispatch by kind.
WebStore const& store();

}  // namespace KVO_Core::dropbox
