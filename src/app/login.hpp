#pragma once
// `login` with --signin and --key: signs a person in at the sign-in service
// with an email address from standard input and a password from the terminal,
// and saves the password sign-in.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <expected>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/parse_options.hpp"
#include "platform/secret_string.hpp"
#include "platform/sign_in_store.hpp"
#include "platform/trust_bundle.hpp"

namespace halvane {

// The command, once its options were checked and its certificate file read.
[[nodiscard]] CommandOutcome run_login(const ParsedOptions& options,
                                       std::optional<TrustBundle> signin_bundle,
                                       const Streams& streams);

struct PasswordLogin {
  std::string signin;  // the --signin value as typed
  std::string key;     // --key
  std::optional<TrustBundle> signin_bundle;
  std::string email;  // already trimmed
  SecretString password;
};

// Signs in and saves; gives the success line or the message that ends login.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_password_login(
    PasswordLogin login, SignInStore& store, asio::thread_pool& blocking);

}  // namespace halvane
