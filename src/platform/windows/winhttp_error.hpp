#pragma once
// WinHTTP's error codes as one-line texts. Its own codes (12000 and up) are
// not in the system's message table, so the common ones are named here.
#include <windows.h>

#include <string>

namespace halvane {

[[nodiscard]] std::string winhttp_error_text(DWORD code);

}  // namespace halvane
