// Whether an account's login works, told by one cheap authenticated request through the code the
// service uses for the account's kind, before a command saves the account.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config/Accounts.h"

namespace frontend {

// None when the server took the login; else why not, as a person reads it. SFTP: a connection,
// its login and a look at the home folder; WebDAV: a look at the account's address; S3: a listing
// of one key of the first bucket `remote_paths` (paths on the account, UTF-8) name, or of the
// account's buckets when they name none. Not for an OAuth account, whose check is its login.
// `host_key_refused`, where given, tells whether the server's host key was what refused it.
std::optional<std::string> login_refusal(KVO_Core::SshAccount const& account,
                                         std::vector<std::string> const& remote_paths,
                                         bool* host_key_refused = nullptr);

}  // namespace frontend
