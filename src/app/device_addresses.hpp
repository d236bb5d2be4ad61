#pragma once
// How a saved device sign-in supplies or overrules --seat and --issuer for
// `serve` and `doctor`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/saved_sign_in.hpp"

namespace halvane {

struct SeatAndIssuer {
  std::string seat;
  std::string issuer;
};

// `seat` and `issuer` are the option values; empty means not given. Without a
// device sign-in both are required; with one, a missing value is filled from
// it and a given one must match it up to trailing "/".
[[nodiscard]] std::expected<SeatAndIssuer, std::string> reconcile_addresses(
    std::string_view seat, std::string_view issuer, const std::optional<DeviceSignIn>& device);

// Reads the store (blocking) and reconciles; the store's failure message ends it.
[[nodiscard]] std::expected<SeatAndIssuer, std::string> reconcile_device_addresses(
    std::string_view seat, std::string_view issuer, SignInStore& store);

}  // namespace halvane
