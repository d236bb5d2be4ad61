/*
 * Applies the https rule to addresses and tidies their trailing slashes, working on plain text.
 * The three checks that can return an error sentence differ in their order:
 * `check_https_addresses` tests and then trims, `device_issuer_address` trims and then tests, and
 * `signin_base_address` trims only what follows the scheme.
 */
#include "base/endpoints.hpp"

#include <utility>

namespace halvane {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";

std::string not_https(std::string_view option, std::string_view value) {
  return std::string(option) + " " + std::string(value) + ": expected an https address";
}

}  // namespace

bool is_https_address(std::string_view address) noexcept {
  return address.size() >= kHttpsPrefix.size() && address.starts_with(kHttpsPrefix);
}

std::string_view trim_trailing_slashes(std::string_view address) noexcept {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

std::expected<void, std::string> check_https_addresses(EndpointSettings& settings) {
  if (!is_https_address(settings.seat)) return std::unexpected(not_https("--seat", settings.seat));
  if (!is_https_address(settings.issuer)) {
    return std::unexpected(not_https("--issuer", settings.issuer));
  }
  // Copied into a new string before the assignment, as the trimmed view points into the string
  // being replaced.
  settings.issuer = std::string(trim_trailing_slashes(settings.issuer));
  return {};
}

std::expected<std::string, std::string> device_issuer_address(std::string_view value) {
  const std::string_view trimmed = trim_trailing_slashes(value);
  if (!is_https_address(trimmed)) return std::unexpected(not_https("--issuer", trimmed));
  return std::string(trimmed);
}

std::expected<std::string, std::string> signin_base_address(std::string_view value) {
  if (!is_https_address(value)) {
    return std::unexpected("the sign-in service must be reached over https");
  }
  const std::string_view rest = trim_trailing_slashes(value.substr(kHttpsPrefix.size()));
  if (rest.empty() || rest.find_first_of(" #?") != std::string_view::npos) {
    return std::unexpected(std::string(value) + ": expected https://HOST or https://HOST/auth/v1");
  }
  std::string base = std::string(kHttpsPrefix) + std::string(rest);
  if (rest.find('/') == std::string_view::npos) base += "/auth/v1";
  return base;
}

}  // namespace halvane
