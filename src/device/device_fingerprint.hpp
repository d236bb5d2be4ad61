#pragma once
// The device fingerprint that a device sign-in records: 64 lowercase hex
// digits, random rather than derived from the key, so it cannot be made again.
#include <expected>
#include <string>
#include <string_view>

namespace halvane {

// SHA-256 of 16 fresh random bytes, 0x0A and "windows", in lowercase hex.
// Fails only when the random source or the digest does.
[[nodiscard]] std::expected<std::string, std::string> make_device_fingerprint();

// The short form for people: the first 16 bytes in pieces of 4 joined by "-"
// ("0f3a-9c21-b7e4-5d06"); shorter text gives fewer or shorter pieces, and
// bytes that are not UTF-8 show as U+FFFD.
[[nodiscard]] std::string show_fingerprint(std::string_view fingerprint);

}  // namespace halvane
