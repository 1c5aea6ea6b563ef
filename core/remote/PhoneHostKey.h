// The host key of a paired phone's SFTP server. A phone paired without one has the key its server
// shows on the first served pass trusted and recorded with the device; from then on it is pinned.
#pragma once

#include <libssh/libssh.h>

#include <string>

namespace KVO_Core {

// Whether the account name is a paired phone's (a served one or a device of the configuration)
// and no configured account's.
bool is_paired_phone(std::string const& name);

// Trusts the key the phone's server shows on `session` and records it with the device (in memory
// at once, in the configuration file when its lock comes within seconds and nobody changed the
// file since it was read; a Warning otherwise). A key recorded meanwhile (another connection of
// the same pass) is held to as a pinned one. False, with the refusal logged, when the phone is
// paired no more, or the key cannot be read or differs from one recorded meanwhile.
bool trust_phone_host_key(ssh_session session, std::string const& device_id,
                          std::string const& host, std::wstring* way_out);

}  // namespace KVO_Core
