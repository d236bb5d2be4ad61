#pragma once
// The program's JSON conventions. Objects are nlohmann::json's std::map, so
// members come out in ascending byte order at every depth; writing is compact
// and leaves non-ASCII text unescaped. Numbers stay 64-bit signed, unsigned or
// double and are written back in the writer's own form (1e2 becomes 100.0).
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace halvane {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Exactly one JSON value, nested at most kMaxJsonDepth levels, followed by
// nothing but JSON white space. The error names what went wrong (for tests;
// callers map any failure to their own message).
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Compact text, members in byte order, UTF-8 unescaped. Invalid UTF-8 inside
// strings (which parsing never produces) is replaced rather than thrown.
[[nodiscard]] std::string write_json(const nlohmann::json& value);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes UTF-8, replacing each maximal ill-formed subpart with one U+FFFD
// (the WHATWG rule: "\x80\x80" gives two, "\xE2\x82" one).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Text that came from a peer, made safe to print for a person: control
// characters (C0, DEL, C1) are shown escaped ("\n", "\x1b", "\u0085") so a
// peer can neither forge a line of ours nor drive the terminal; ill-formed
// UTF-8 becomes U+FFFD.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace halvane
