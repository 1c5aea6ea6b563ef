// A Google Drive (account kind GoogleDrive) reached by path through the Drive v3 files interface.
// Drive addresses files by id, so paths are resolved folder by folder and the folders' ids cached.
// Failures are thrown as RemoteFailure (http::Error or SshUnreachable), never returned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/Entry.h"
#include "core/cloud/WebStore.h"
#include "core/config/Accounts.h"
#include "core/run/CopyResult.h"

namespace KVO_Core::google_drive {

// The one store of every Google Drive account, for the dispatch by kind.
WebStore const& store();

}  // namespace KVO_Core::google_drive
