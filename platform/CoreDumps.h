// Keeps this process from leaving a core dump: it holds decrypted passwords and tokens, and a dump
// would put them in a file that outlives it, readable wherever dumps are collected.
#pragma once

namespace platform {

// Sets the core-file limit to zero, soft and hard, so that neither the kernel nor a dump collector
// that honours the limit writes one. False when the kernel refused. The process stays dumpable
// otherwise: an undumpable one would close its /proc entries to its own user's other processes,
// through which a command finds its service.
bool forbid_core_dumps();

}  // namespace platform
