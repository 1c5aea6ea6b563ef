// The host key of a paired phone's SFTP server. A phone paired without one has the key its server
// shows on the first served pass trusted and recorded with the device; from then on it is pinned.
#pragma once

#include <libssh/libssh.h>

#include <string>

namespace KVO_Core {

// Whether the account name is a paired phone's (a served one or a device of the configuration)
// and no configured account's.
bool is_paired_phone(std::string const& name);

// Trusts the key the phone's server shows on `session` and records it with the device: in the
// configuration file when its lock comes within seconds and nobody changed the file since it was
// read, else (a Warning) durably in "phone-keys.pending" beside it until a later pass writes it
// into the file. A key recorded meanwhile (another connection of the same pass, or one waiting
// beside the file) is held to as a pinned one. False, with the refusal logged, when the phone is
// paired no more, the key cannot be read or differs from one recorded meanwhile, or it could be
// kept nowhere (then nothing of it is trusted).
bool trust_phone_host_key(ssh_session session, std::string const& device_id,
                          std::string const& host, std::wstring* way_out);

}  // namespace KVO_Core
