/*
 * Turns an email address and a password into a saved refresh token. run_login first checks the
 * store and the terminal and reads both answers, then moves them into run_password_login on a
 * runtime. That coroutine signs in over the network and only afterwards takes the sign-in lock and
 * saves, so a refused sign-in never reaches the write.
 */
#include "app/login.hpp"

#include "app/command_runtime.hpp"
#include "base/endpoints.hpp"
#include "base/json_text.hpp"
#include "base/saved_sign_in.hpp"
#include "platform/runtime.hpp"
#include "platform/sign_in_lock.hpp"
#include "platform/system_sign_in_store.hpp"
#include "platform/terminal.hpp"
#include "signin/signin_client.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> run_password_login(
    PasswordLogin login, SignInStore& store, asio::thread_pool& blocking) {
  auto base = signin_base_address(login.signin);
  if (!base) co_return Failure(std::move(base.error()));
  auto client = SignInClient::make(*base, login.key, login.signin_bundle);
  if (!client) co_return Failure(std::move(client.error()));
  auto session = co_await client->password(login.email, login.password.view());
  if (!session) co_return Failure(session.error().text());
  // Keeps the address as signin_base_address gave it, not as typed. The record lives in the
  // coroutine's frame, so the reference the save captures stays valid while it is awaited.
  const SavedSignIn saved{PasswordSignIn{*base, login.key, std::move(session->refresh_token)}};
  // A renewal elsewhere that loaded the earlier sign-in saves before this
  // write, never over it. Captured by reference only: see the g++ 12 rule in
  // platform/runtime.hpp.
  [[maybe_unused]] const auto held =
      co_await run_blocking(blocking, [&store] { return hold_sign_in_lock(store.lock_place()); });
  auto written = co_await run_blocking(
      blocking, [&store, &saved] { return save_saved_sign_in(store, saved); });
  if (!written) co_return Failure(std::move(written.error()));
  co_return "Signed in. The refresh token is in " + store.name() +
      "; nothing was written anywhere else.";
}

CommandOutcome run_login(const ParsedOptions& options, std::optional<TrustBundle> signin_bundle,
                         const Streams& streams) {
  auto store = open_system_sign_in_store();
  // Comes before the prompts, so that nobody types a password for a store that cannot be used.
  if (auto usable = check_store_usable(*store); !usable)
    return std::unexpected(std::move(usable.error()));
  if (!stdin_is_terminal()) {
    return std::unexpected(std::string(
        "login reads the email address and password from a terminal, and this is not one"));
  }
  streams.err.write("Email: ");
  auto email = read_stdin_line();
  if (!email) return std::unexpected(std::move(email.error()));
  auto password = read_password("Password: ");
  if (!password) return std::unexpected(std::move(password.error()));
  // Both options must be present: the results of find are dereferenced without a test.
  PasswordLogin login{std::string(*options.find("--signin")), std::string(*options.find("--key")),
                      std::move(signin_bundle), std::string(trim_unicode_space(*email)),
                      std::move(*password)};
  // The callback moves `login` out, so it can serve for one run only.
  return report_outcome(with_runtime([&](Runtime& runtime) {
                          return run_password_login(std::move(login), *store,
                                                    runtime.blocking_pool());
                        }),
                        streams);
}

}  // namespace halvane
