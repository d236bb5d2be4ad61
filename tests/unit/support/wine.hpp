#pragma once
// Whether this Windows test runs under Wine, which stands in for Windows in
// the tests but not in everything: a case that needs what Wine lacks skips
// there, saying so, and runs on Windows itself. Always false on Linux.
#if defined(_WIN32)
#include <windows.h>
#endif

namespace halvane::test {

inline bool running_under_wine() {
#if defined(_WIN32)
  // Wine's ntdll exports its own version; Windows' never has.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The reason every such skip gives.
inline constexpr const char* kWineCngLacksScalarPoint =
    "Wine's CNG cannot compute the public point of a bare P-256 scalar; "
    "this runs on Windows itself";

}  // namespace halvane::test
