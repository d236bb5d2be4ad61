#include "device/device_fingerprint.hpp"

#include <algorithm>
#include <array>

#include "base/json_text.hpp"
#include "platform/crypto.hpp"

namespace halvane {
namespace {

// The platform word the device sign-in also sends as "device_platform".
constexpr std::string_view kPlatform = "windows";

}  // namespace

std::expected<std::string, std::string> make_device_fingerprint() {
  std::array<std::uint8_t, 16 + 1 + kPlatform.size()> input{};
  if (auto drawn = random_bytes(std::span(input).first(16)); !drawn) {
    return std::unexpected(std::move(drawn.error()));
  }
  input[16] = 0x0A;
  std::copy(kPlatform.begin(), kPlatform.end(), input.begin() + 17);
  const auto digest = sha256(input);
  if (!digest) return std::unexpected(digest.error());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(digest->size() * 2);
  for (const std::uint8_t byte : *digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::string show_fingerprint(std::string_view fingerprint) {
  const std::string_view shown = fingerprint.substr(0, 16);
  std::string out;
  for (std::size_t at = 0; at < shown.size(); at += 4) {
    if (at > 0) out += '-';
    // Each piece is judged on its own, so a character cut at a piece edge shows as U+FFFD.
    out += utf8_lossy(shown.substr(at, 4));
  }
  return out;
}

}  // namespace halvane
