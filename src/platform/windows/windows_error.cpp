/*
 * Turns system error codes into one-line UTF-8 texts and converts strings between UTF-8 and
 * UTF-16. Both conversions are strict: they ask for the size, allocate, then convert, and return
 * the system's error code instead of replacing bad input.
 */
#include "platform/windows/windows_error.hpp"

#include <climits>

namespace halvane {

std::string windows_error_text(DWORD code) {
  // With ALLOCATE_BUFFER the system allocates the text and writes its address here, hence the cast
  // of a pointer to the pointer. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view message(buffer, length);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied (os error 5)".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
      message.remove_suffix(1);
    }
    text = to_utf8(message).value_or(std::string("system error"));
  } else {
    text = "system error";
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return text + " (os error " + std::to_string(code) + ")";
}

std::expected<std::wstring, DWORD> to_utf16(std::string_view text) {
  // The system call treats a length of 0 as an error, so empty text is answered first.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return std::unexpected(DWORD{ERROR_INVALID_PARAMETER});
  const int in = static_cast<int>(text.size());
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, nullptr, 0);
  if (needed <= 0) return std::unexpected(::GetLastError());
  // An explicit length was passed, so the count includes no terminator.
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, wide.data(), needed) !=
      needed) {
    return std::unexpected(::GetLastError());
  }
  return wide;
}

std::expected<std::string, DWORD> to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  // The call takes its length as an int; a longer text would not survive the cast below.
  if (text.size() > INT_MAX) return std::unexpected(DWORD{ERROR_INVALID_PARAMETER});
  const int in = static_cast<int>(text.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, nullptr,
                                           0, nullptr, nullptr);
  if (needed <= 0) return std::unexpected(::GetLastError());
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, narrow.data(), needed,
                            nullptr, nullptr) != needed) {
    return std::unexpected(::GetLastError());
  }
  return narrow;
}

}  // namespace halvane
