#pragma once
// The process holds a device key and refresh tokens in memory: it must not
// write them into a core file, let other tools of the same user read its
// memory, or hand TLS session keys to a key log file named by its host.
#include <expected>
#include <string>

namespace halvane {

// Makes the process not dumpable (no core file, no ptrace attach by the
// user's other processes), sets the core size limit to zero and removes
// SSLKEYLOGFILE from the environment. Call it first thing in main, before any
// thread starts (the environment is not thread-safe to change). Gives the
// system's text of the first step that failed.
[[nodiscard]] std::expected<void, std::string> harden_process() noexcept;

}  // namespace halvane
