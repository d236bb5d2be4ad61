#include "tokens/seat_token_source.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "base/failures.hpp"
#include "base/saturating_add.hpp"
#include "platform/runtime.hpp"
#include "tokens/issuer_metadata.hpp"

namespace halvane {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kSeatTokenMargin = 30;
constexpr std::uint64_t kSessionMargin = 60;

constexpr std::string_view kNotSaved =
    "the renewed sign-in could not be saved; `halvane-mcp login` will be needed again";

// What a call reads when it stopped waiting; nobody is meant to see it.
BridgeError cancelled() {
  return issuer_unreachable("cancelled");
}

asio::awaitable<std::expected<std::string, BridgeError>> look_up_token_endpoint(
    std::string issuer, HttpsClient client) {
  std::optional<std::string> kept;
  co_return co_await find_token_endpoint(issuer, client, kept);
}

BridgeError from_sign_in_error(const SignInError& error) {
  if (error.kind == SignInError::Kind::kUnreachable) return sign_in_unreachable(error.text());
  return sign_in_expired(error.detail);
}

}  // namespace

SeatTokenSource::SeatTokenSource(SeatTokenSourceParts parts)
    : parts_(std::move(parts)), renewals_(parts_.workers) {}

asio::awaitable<std::expected<std::string, BridgeError>> SeatTokenSource::get_seat_token() {
  auto guard = co_await lock_.lock();
  if (!guard) co_return std::unexpected(cancelled());
  const std::uint64_t now = parts_.clock->now_seconds();
  if (state_.seat_token && state_.seat_token->expires_at > saturating_add(now, kSeatTokenMargin)) {
    co_return state_.seat_token->access_token;
  }
  state_.seat_token.reset();
  co_return co_await renew_apart(std::move(*guard));
}

asio::awaitable<void> SeatTokenSource::finish_renewals() {
  co_await renewals_.close_and_wait();
}

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew_apart(
    AsyncMutex::Guard guard) {
  const auto state = co_await asio::this_coro::cancellation_state;
  // Nothing is sent yet: a caller already gone starts nothing.
  if (state.cancelled() != asio::cancellation_type::none || !renewals_.try_start()) {
    co_return std::unexpected(cancelled());
  }
  const auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<RenewalOutcome>(executor);
  auto on_end = [self = shared_from_this(), outcome](std::exception_ptr error, TokenResult result) {
    outcome->deliver(std::move(result), std::move(error));
    self->renewals_.finished();
  };
  // No cancellation slot is bound: nothing that happens to this call reaches
  // the renewal.
  asio::co_spawn(parts_.workers, renew(std::move(guard), outcome), std::move(on_end));
  auto result = co_await outcome->wait();
  if (!result) co_return std::unexpected(cancelled());
  co_return std::move(*result);
}

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew(
    AsyncMutex::Guard /*held*/, std::shared_ptr<const RenewalOutcome> caller) {
  if (parts_.device_sign_in) co_return co_await renew_device(*caller);
  co_return co_await renew_password(*caller);
}

asio::awaitable<void> SeatTokenSource::forget_seat_token(std::string token) {
  auto guard = co_await lock_.lock();
  if (guard && state_.seat_token && state_.seat_token->access_token == token) {
    state_.seat_token.reset();
  }
}

asio::awaitable<GrantOutcome> SeatTokenSource::request(SecretString form) {
  GrantParty party{*parts_.key, parts_.issuer, parts_.issuer_client, *parts_.clock};
  co_return co_await request_seat_token(party, state_.issuer, std::move(form));
}

SeatTokenSource::TokenResult SeatTokenSource::keep(SeatToken token) {
  std::string text = token.access_token;
  // Only a device renewal uses one, and it took it out already.
  token.refresh_token.reset();
  state_.seat_token = std::move(token);
  return text;
}

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew_device(
    const RenewalOutcome& caller) {
  bool nonce_repeated = false;
  for (;;) {
    // A grant under way is seen through; none is started for a caller gone.
    if (caller.abandoned()) co_return std::unexpected(cancelled());
    auto outcome = co_await refresh_device(caller);
    if (auto* token = std::get_if<SeatToken>(&outcome)) co_return keep(std::move(*token));
    if (std::holds_alternative<GrantRefused>(outcome)) {
      co_return std::unexpected(device_sign_in_refused());
    }
    if (std::holds_alternative<NonceDemanded>(outcome)) {
      if (std::exchange(nonce_repeated, true)) co_return std::unexpected(issuer_nonce_repeated());
      continue;
    }
    co_return std::unexpected(std::move(std::get<BridgeError>(outcome)));
  }
}

// The refresh grant of the device sign-in saved now, under the sign-in lock
// from the load through the save of a rotated token: an issuer that rotates
// takes each token once, so another process of this user must neither send
// the token this one is sending nor miss the one it got instead.
asio::awaitable<GrantOutcome> SeatTokenSource::refresh_device(const RenewalOutcome& caller) {
  auto held = co_await hold_sign_in();
  // Nothing is sent yet: a caller gone while this waited starts nothing.
  if (caller.abandoned()) co_return cancelled();
  auto loaded = co_await load_device();
  if (!loaded) co_return std::move(loaded.error());
  auto outcome = co_await request(refresh_form(loaded->refresh_token.view(), loaded->client_id));
  if (std::holds_alternative<GrantRefused>(outcome)) {
    // Another process may have rotated the token since it was read.
    auto again = co_await load_device();
    if (!again) co_return std::move(again.error());
    if (again->refresh_token == loaded->refresh_token) co_return outcome;
    loaded = std::move(again);
    outcome = co_await request(refresh_form(loaded->refresh_token.view(), loaded->client_id));
  }
  auto* token = std::get_if<SeatToken>(&outcome);
  if (token == nullptr || !token->refresh_token) co_return outcome;
  // A grant that was sent always saves what it got: its caller may be gone,
  // but the token sent is spent.
  auto rotated = std::exchange(token->refresh_token, std::nullopt);
  if (*rotated == loaded->refresh_token) co_return outcome;
  loaded->refresh_token = *rotated;
  parts_.device_sign_in->refresh_token = std::move(*rotated);
  // Named, not written inside the co_await: see platform/runtime.hpp.
  UnsavedSignIn unsaved{SavedSignIn{std::move(*loaded)}, std::move(held)};
  co_await save(std::move(unsaved));
  co_return outcome;
}

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew_password(
    const RenewalOutcome& caller) {
  bool refusal_repeated = false;
  bool nonce_repeated = false;
  for (;;) {
    // Checked only between steps: a session renewal under way is always seen
    // through to its save, since its refresh token is used up already.
    if (caller.abandoned()) co_return std::unexpected(cancelled());
    const std::uint64_t now = parts_.clock->now_seconds();
    std::optional<UnsavedSignIn> unsaved;
    if (session_runs_out(now)) {
      auto renewed = co_await renew_session_and_endpoint(now, caller);
      if (!renewed) co_return std::unexpected(std::move(renewed.error()));
      unsaved = std::move(*renewed);
    }
    auto outcome = co_await exchange_and_save(std::move(unsaved));
    if (auto* token = std::get_if<SeatToken>(&outcome)) co_return keep(std::move(*token));
    if (std::holds_alternative<GrantRefused>(outcome)) {
      if (std::exchange(refusal_repeated, true)) {
        co_return std::unexpected(password_sign_in_refused());
      }
      state_.session.reset();
      continue;
    }
    if (std::holds_alternative<NonceDemanded>(outcome)) {
      if (std::exchange(nonce_repeated, true)) co_return std::unexpected(issuer_nonce_repeated());
      continue;
    }
    co_return std::unexpected(std::move(std::get<BridgeError>(outcome)));
  }
}

bool SeatTokenSource::session_runs_out(std::uint64_t now) const {
  return !state_.session || state_.session->expires_at <= saturating_add(now, kSessionMargin);
}

asio::awaitable<std::expected<SeatTokenSource::UnsavedSignIn, BridgeError>>
SeatTokenSource::renew_session_and_endpoint(std::uint64_t now, const RenewalOutcome& caller) {
  state_.session.reset();
  if (state_.issuer.token_endpoint) co_return co_await renew_session(now, caller);
  // The first exchange needs the issuer's metadata, which needs nothing of
  // the sign-in: it is fetched while the credential store is read and the
  // session renewed. What goes wrong with the sign-in is still told first.
  auto [renewed, found] = co_await (renew_session(now, caller) &&
                                    look_up_token_endpoint(parts_.issuer, parts_.issuer_client));
  // Kept even when the sign-in failed: the next renewal needs it too.
  if (found) state_.issuer.token_endpoint = *found;
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  if (caller.abandoned() || !found) {
    co_await save(std::move(*renewed));
    co_return std::unexpected(found ? cancelled() : std::move(found.error()));
  }
  co_return std::move(*renewed);
}

// Loads the saved sign-in, renews its session, keeps it and gives the sign-in
// with the rotated refresh token to save. The sign-in lock is held from the
// load through the save: without it another process could rotate the token
// loaded here before this renewal sends it and save its own only after this
// one looked again (so a person still signed in would be told to sign in
// again), or a login or logout in between would be undone by the save of the
// older sign-in.
asio::awaitable<std::expected<SeatTokenSource::UnsavedSignIn, BridgeError>>
SeatTokenSource::renew_session(std::uint64_t now, const RenewalOutcome& caller) {
  auto held = co_await hold_sign_in();
  // Nothing is sent yet: a caller gone while this waited starts nothing.
  if (caller.abandoned()) co_return std::unexpected(cancelled());
  auto loaded = co_await load_password();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto session = co_await refresh_session(*loaded);
  if (!session) co_return std::unexpected(std::move(session.error()));
  loaded->refresh_token = session->refresh_token;
  state_.session =
      Session{std::move(session->access_token), saturating_add(now, session->expires_in)};
  co_return UnsavedSignIn{SavedSignIn{std::move(*loaded)}, std::move(held)};
}

asio::awaitable<std::expected<SignInSession, BridgeError>> SeatTokenSource::refresh_session(
    PasswordSignIn& loaded) {
  auto client = sign_in_client(loaded);
  if (!client) co_return std::unexpected(sign_in_unreachable(std::move(client.error())));
  auto session = co_await client->refresh(loaded.refresh_token.view());
  if (!session && session.error().kind == SignInError::Kind::kRefused) {
    auto again = co_await load_password();
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (again->refresh_token == loaded.refresh_token) {
      co_return std::unexpected(from_sign_in_error(session.error()));
    }
    loaded = std::move(*again);
    session = co_await client->refresh(loaded.refresh_token.view());
  }
  if (!session) co_return std::unexpected(from_sign_in_error(session.error()));
  co_return std::move(*session);
}

asio::awaitable<GrantOutcome> SeatTokenSource::exchange_and_save(
    std::optional<UnsavedSignIn> unsaved) {
  SecretString form = exchange_form(state_.session->access_token.view(), parts_.seat);
  if (!unsaved) co_return co_await request(std::move(form));
  // The exchange goes out while the store saves the rotated refresh token:
  // the one waits on the issuer, the other on the credential store. Both end
  // before anything else, the next load of the sign-in above all.
  co_return co_await (request(std::move(form)) && save(std::move(*unsaved)));
}

asio::awaitable<std::optional<SignInLock>> SeatTokenSource::hold_sign_in() {
  // Named, not written inside the co_await: see platform/runtime.hpp.
  auto hold = [store = parts_.store] { return hold_sign_in_lock(store->lock_place()); };
  co_return co_await run_blocking(*parts_.blocking_pool, std::move(hold));
}

asio::awaitable<std::expected<LoadedSignIn, BridgeError>> SeatTokenSource::load_saved() {
  // Named, not written inside the co_await: see platform/runtime.hpp.
  auto load = [store = parts_.store] { return load_saved_sign_in(*store); };
  auto loaded = co_await run_blocking(*parts_.blocking_pool, std::move(load));
  if (!loaded) co_return std::unexpected(no_credential_store(std::move(loaded.error())));
  co_return std::move(*loaded);
}

asio::awaitable<std::expected<PasswordSignIn, BridgeError>> SeatTokenSource::load_password() {
  auto loaded = co_await load_saved();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto sign_in = password_sign_in(std::move(*loaded));
  if (!sign_in) co_return std::unexpected(saved_sign_in_unusable(std::move(sign_in.error())));
  if (!*sign_in) co_return std::unexpected(not_signed_in());
  co_return std::move(**sign_in);
}

asio::awaitable<std::expected<DeviceSignIn, BridgeError>> SeatTokenSource::load_device() {
  auto loaded = co_await load_saved();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto sign_in = same_device_sign_in(std::move(*loaded), *parts_.device_sign_in);
  if (!sign_in) co_return std::unexpected(saved_sign_in_unusable(std::move(sign_in.error())));
  if (!*sign_in) co_return std::unexpected(not_signed_in());
  co_return std::move(**sign_in);
}

asio::awaitable<void> SeatTokenSource::save(UnsavedSignIn unsaved) {
  // Everything by value: the save runs to its end even if nobody waits for
  // it. Named, not written inside the co_await: see platform/runtime.hpp.
  auto write = [store = parts_.store, unsaved = std::move(unsaved)]() mutable {
    const bool stored = save_saved_sign_in(*store, unsaved.saved).has_value();
    // Another process may renew the sign-in from here on: it finds this one's
    // refresh token saved.
    unsaved.held.reset();
    return stored;
  };
  if (!co_await run_blocking(*parts_.blocking_pool, std::move(write))) {
    parts_.diagnostics->message(kNotSaved);
  }
}

std::expected<SignInClient, std::string> SeatTokenSource::sign_in_client(
    const PasswordSignIn& sign_in) {
  if (!signin_http_) {
    auto built = SignInClient::build_transport(parts_.signin_bundle);
    if (!built) return std::unexpected(std::move(built.error()));
    signin_http_ = std::move(*built);
  }
  return SignInClient::make(sign_in.signin, sign_in.key, *signin_http_);
}

}  // namespace halvane
