#pragma once
// How a saved device sign-in supplies or overrules --seat and --issuer for
// `serve` and `doctor`.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "base/endpoints.hpp"
#include "base/saved_sign_in.hpp"

namespace halvane {

struct SeatAndIssuer {
  std::string seat;
  std::string issuer;
};

// `seat` and `issuer` are the option values; empty means not given. Without a
// device sign-in (null: nothing saved, a password sign-in or an unreadable
// one) both are required; with one, a missing value is filled from it and a
// given one must match it up to trailing "/".
[[nodiscard]] std::expected<SeatAndIssuer, std::string> reconcile_addresses(
    std::string_view seat, std::string_view issuer, const DeviceSignIn* device);

// What `serve` and `doctor` start from: the saved sign-in, read once for the
// whole command, and the options with --seat and --issuer reconciled with it.
struct ReconciledStart {
  EndpointSettings settings;
  LoadedSignIn loaded;
};

// Reads the store on `blocking` and reconciles; the store's failure message
// ends it.
[[nodiscard]] asio::awaitable<std::expected<ReconciledStart, std::string>> load_and_reconcile(
    EndpointSettings settings, SignInStore& store, asio::thread_pool& blocking);

}  // namespace halvane
