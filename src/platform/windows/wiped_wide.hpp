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
  ~WipedWide() { wipe(text); }

  // Grows by one character; when the buffer must grow, the old one is wiped
  // rather than left with the first characters in freed memory.
  void push_back(wchar_t c) {
    if (text.size() == text.capacity()) {
      std::wstring bigger;
      bigger.reserve(text.capacity() * 2 + 1);
      bigger.append(text);
      wipe(text);
      text.swap(bigger);
    }
    text.push_back(c);
  }

 private:
  static void wipe(std::wstring& wide) {
    ::SecureZeroMemory(wide.data(), (wide.capacity() + 1) * sizeof(wchar_t));
  }
};

}  // namespace halvane
