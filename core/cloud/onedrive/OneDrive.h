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

// The one store of every OneDrive account, for the dispatch by kind.
WebStore const& store();

}  // namespace KVO_Core::one_drive
