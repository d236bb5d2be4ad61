#pragma once
// The addresses of the three remote parties and the rules they must meet.
// Addresses are kept as text, never parsed as URLs; a malformed host or path fails at
// the first request to it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/trust_bundle.hpp"

namespace halvane {

// What `serve` and `doctor` know about their endpoints before any sign-in is
// loaded. An empty address means the option was not given.
struct EndpointSettings {
  std::string seat;
  std::string issuer;
  std::optional<TrustBundle> seat_bundle;
  std::optional<TrustBundle> issuer_bundle;
  std::optional<TrustBundle> signin_bundle;
};

// Whether `address` begins with exactly the eight bytes "https://" (lower case).
[[nodiscard]] bool is_https_address(std::string_view address) noexcept;

// Every trailing "/" removed.
[[nodiscard]] std::string_view trim_trailing_slashes(std::string_view address) noexcept;

// The seat and issuer rule of `serve` and `doctor`: the seat is checked first
// ("--seat {value}: expected an https address"), then the issuer ("--issuer
// {value}: expected an https address"), each shown as given. On success the
// issuer is stored with every trailing "/" removed; the seat is left as given.
[[nodiscard]] std::expected<void, std::string> check_https_addresses(EndpointSettings& settings);

// The issuer rule of `login --device`: trailing "/" are removed first, then
// the https rule applies, and the message shows the trimmed value. Gives the
// trimmed address.
[[nodiscard]] std::expected<std::string, std::string> device_issuer_address(std::string_view value);

// The sign-in service rule: gives the base address, which never ends in "/"
// ("https://HOST" becomes "https://HOST/auth/v1"; a given path is kept).
// Fails with "the sign-in service must be reached over https", or with
// "{value}: expected https://HOST or https://HOST/auth/v1" (value as given)
// when nothing usable is left after the scheme or it holds " ", "#" or "?".
[[nodiscard]] std::expected<std::string, std::string> signin_base_address(std::string_view value);

}  // namespace halvane
