/*
 * Turns off core dumps, ptrace attachment by unprivileged processes and TLS key logging, stopping
 * at the first step that fails.
 */
#include "platform/process_hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace halvane {

std::expected<void, std::string> harden_process() noexcept {
  try {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
      return std::unexpected(std::string("PR_SET_DUMPABLE: ") + std::strerror(errno));
    }
    // The hard limit is zero too, so an unprivileged process cannot raise it again.
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
      return std::unexpected(std::string("RLIMIT_CORE: ") + std::strerror(errno));
    }
    // Succeeds when the variable is absent; can race with getenv in other threads.
    if (::unsetenv("SSLKEYLOGFILE") != 0) {
      return std::unexpected(std::string("SSLKEYLOGFILE: ") + std::strerror(errno));
    }
    return {};
  } catch (...) {
    // An exception leaving a noexcept function would terminate the process.
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace halvane
