#pragma once
// `logout`: ends the saved sign-in at the party that issued it, then removes
// it from the credential store.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <expected>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "platform/sign_in_store.hpp"
#include "platform/trust_bundle.hpp"

namespace halvane {

// The command, once its certificate files were read.
[[nodiscard]] CommandOutcome run_logout(std::optional<TrustBundle> issuer_bundle,
                                        std::optional<TrustBundle> signin_bundle,
                                        const Streams& streams);

struct LogoutSettings {
  std::optional<TrustBundle> issuer_bundle;
  std::optional<TrustBundle> signin_bundle;
};

// Gives the line that tells the outcome, or the store's message.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> end_saved_sign_in(
    LogoutSettings settings, SignInStore& store, asio::thread_pool& blocking);

}  // namespace halvane
