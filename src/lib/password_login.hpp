#pragma once
// `login` with --signin and --key: signs a person in at the sign-in service
// with an email address from standard input and a password from the terminal,
// and saves the password sign-in. `logout`: ends the saved sign-in at the
// party that issued it, then removes it.
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lib/sign_in_store.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_string.hpp"
#include "platform/trust_bundle.hpp"

namespace halvane {

struct PasswordLogin {
  std::string signin;  // the --signin value as typed
  std::string key;     // --key
  std::optional<TrustBundle> signin_bundle;
  std::string email;   // already trimmed
  SecretString password;
};

// Signs in and saves; gives the success line or the message that ends login.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_password_login(
    PasswordLogin login, SignInStore& store, asio::thread_pool& blocking);

struct LogoutSettings {
  std::optional<TrustBundle> issuer_bundle;
  std::optional<TrustBundle> signin_bundle;
};

// Gives the line that tells the outcome, or the store's message.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_logout(
    LogoutSettings settings, SignInStore& store, asio::thread_pool& blocking);

}  // namespace halvane
