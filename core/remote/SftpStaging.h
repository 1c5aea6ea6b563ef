// The staging file an SFTP upload is written to beside its target, and its publishing under the
// target's name once it is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/remote/RemotePath.h"
#include "core/remote/SshSession.h"
#include "core/run/CopyResult.h"
#include "utilities/StagingRecord.h"

namespace KVO_Core::sftp_backend {

// A staging file beside the target `p` (the remote path `remote`), noted in the staging record
// before it is made, and made exclusively so that nothing is written through a link planted
// there. A name in use is not ours (the pass cleared our leftovers first), maybe a user's file:
// the next of "<p>.kvo-part", "<p>.1.kvo-part", ... is taken instead of it.
struct StagingFile {
  std::string path;
  std::optional<Utilities::staging::Noted> noted;
  SftpFileHandle file;
};

// Opens the staging file for `p`; staging.file stays empty, with the thread's failure reason
// left, when none could be made.
void open_staging(SftpConnection& connection, RemotePath const& remote, std::string const& p,
                  std::uint16_t mode, StagingFile& staging);

// Puts a complete staging file in place; any other result removes it. The final name is never
// left empty: a server with posix-rename replaces in one step; elsewhere the old file is moved
// aside first and moved back when the new one cannot take its name. With `keep_old_as` (a server
// path; empty for none) the old file is kept under that name first, never replacing anything
// there: as a hard link where the server makes them, so that it stays under its own name until
// the new one takes it, else by a move. A staging file that cannot be placed gives the old file
// its name back; one whose old file cannot be kept is not placed. Nothing is placed, and the
// result is Failed with target_file_changed, when what stands at the final name right before no
// longer keeps `condition`.
CopyResult publish_part(SftpConnection& connection, RemotePath const& remote, StagingFile& staging,
                        std::string const& final_path, CopyResult result,
                        std::string const& keep_old_as, UploadCondition const& condition);

}  // namespace KVO_Core::sftp_backend
