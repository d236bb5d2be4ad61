#pragma once
// A wide string that may hold a secret (a credential's text, a header line):
// wiped, capacity included, when released.
#include <windows.h>

#include <string>

namespace halvane {

struct WipedWide {
  std::wstring text;
  WipedWide() = default;
  WipedWide(const WipedWide&) = delete;
  WipedWide& operator=(const WipedWide&) = delete;
  ~WipedWide() { ::SecureZeroMemory(text.data(), (text.capacity() + 1) * sizeof(wchar_t)); }
};

}  // namespace halvane
