#include "platform/process_hardening.hpp"

#include <windows.h>

#include <cstdlib>

#include "platform/windows/windows_error.hpp"

namespace halvane {

// Windows writes no core file; a crash goes to Windows Error Reporting, whose
// dialog and dump are turned off here for this process. Other processes of
// the same user can read its memory whatever it does (as on Linux before
// PR_SET_DUMPABLE), so that part has no counterpart. SSLKEYLOGFILE is
// removed from both copies of the environment: the system's and the C
// runtime's.
std::expected<void, std::string> harden_process() noexcept {
  try {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    if (::SetEnvironmentVariableW(L"SSLKEYLOGFILE", nullptr) == 0 &&
        ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      return std::unexpected("SSLKEYLOGFILE: " + windows_error_text(::GetLastError()));
    }
    if (::_putenv("SSLKEYLOGFILE=") != 0) {
      return std::unexpected(std::string("SSLKEYLOGFILE: the C runtime's environment"));
    }
    return {};
  } catch (...) {
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace halvane
