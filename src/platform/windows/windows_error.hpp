#pragma once
// Texts and conversions every Windows layer needs: the system's one-line
// message for an error code, and UTF-8 <-> UTF-16 for the wide-character calls.
#include <windows.h>

#include <expected>
#include <string>
#include <string_view>

namespace halvane {

// FormatMessage's text for `code` without its line end, then " (os error N)".
[[nodiscard]] std::string windows_error_text(DWORD code);

// UTF-16 of valid UTF-8; nothing when `text` is not valid UTF-8.
[[nodiscard]] std::expected<std::wstring, DWORD> to_utf16(std::string_view text);

// UTF-8 of valid UTF-16; nothing when `text` holds an unpaired surrogate.
[[nodiscard]] std::expected<std::string, DWORD> to_utf8(std::wstring_view text);

}  // namespace halvane
