/*
 * Ends the saved sign-in at its issuing party and removes it locally. run_logout opens the store
 * and runs end_saved_sign_in, which loads the record under the sign-in lock, picks the way to end
 * it by the record's kind, and removes it. Telling the remote party is a best effort: its failure
 * changes only the closing line, while a store failure becomes the error.
 */
#include "app/logout.hpp"

#include "app/command_runtime.hpp"
#include "base/saved_sign_in.hpp"
#include "platform/runtime.hpp"
#include "platform/sign_in_lock.hpp"
#include "platform/system_sign_in_store.hpp"
#include "signin/signin_client.hpp"
#include "tokens/revocation.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

// Ends a password sign-in's session: a renewal, then the session end. Whether
// all of it worked; a rotated refresh token from this renewal is not saved.
asio::awaitable<bool> end_password_session(const PasswordSignIn& saved,
                                           const std::optional<TrustBundle>& bundle) {
  auto client = SignInClient::make(saved.signin, saved.key, bundle);
  if (!client) co_return false;
  // Ending the session takes an access token, which comes from this renewal with the saved refresh
  // token.
  auto session = co_await client->refresh(saved.refresh_token.view());
  if (!session) co_return false;
  auto ended = co_await client->end_session(session->access_token.view());
  co_return ended.has_value();
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> end_saved_sign_in(
    LogoutSettings settings, SignInStore& store, asio::thread_pool& blocking) {
  // Held from the read to the removal: a renewal elsewhere neither rotates the
  // token that is ended here, nor saves the sign-in back once it is removed.
  [[maybe_unused]] const auto held =
      co_await run_blocking(blocking, [&store] { return hold_sign_in_lock(store.lock_place()); });
  auto loaded = co_await run_blocking(blocking, [&store] { return load_saved_sign_in(store); });
  if (!loaded) co_return Failure(std::move(loaded.error()));
  // With nothing saved, logout succeeds without contacting a remote party or touching the store
  // again.
  if (std::holds_alternative<NothingSaved>(*loaded)) co_return std::string("Nobody was signed in.");
  bool ended = false;
  // A load result that is neither NothingSaved nor a SavedSignIn skips this block: ended stays
  // false, and the removal below still runs.
  if (const auto* saved = std::get_if<SavedSignIn>(&*loaded)) {
    if (const auto* password = std::get_if<PasswordSignIn>(&saved->record)) {
      ended = co_await end_password_session(*password, settings.signin_bundle);
    } else {
      const auto& device = std::get<DeviceSignIn>(saved->record);
      ended = co_await revoke_refresh_token(settings.issuer_bundle, device.issuer, device.client_id,
                                            device.refresh_token.view());
    }
  }
  // Runs whatever ended holds, so an unreachable service cannot keep the sign-in on this machine.
  // If the removal fails, its message is returned even when the session was ended.
  auto removed = co_await run_blocking(blocking, [&store] { return store.remove(); });
  if (!removed) co_return Failure(std::move(removed.error()));
  if (ended) {
    co_return "Signed out: the session is ended and the saved sign-in is removed from " +
        store.name() + ".";
  }
  co_return "The saved sign-in is removed from " + store.name() +
      ". The sign-in service could not be told to end the session; it ends on its own when it "
      "is no longer renewed.";
}

CommandOutcome run_logout(std::optional<TrustBundle> issuer_bundle,
                          std::optional<TrustBundle> signin_bundle, const Streams& streams) {
  auto store = open_system_sign_in_store();
  LogoutSettings settings{std::move(issuer_bundle), std::move(signin_bundle)};
  // The lambda moves settings into the flow, so it can serve for one call only.
  return report_outcome(with_runtime([&](Runtime& runtime) {
                          return end_saved_sign_in(std::move(settings), *store,
                                                   runtime.blocking_pool());
                        }),
                        streams);
}

}  // namespace halvane
