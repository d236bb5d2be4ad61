#include "tokens/seat_token_source.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/failures.hpp"
#include "base/saturating_add.hpp"
#include "platform/runtime.hpp"
#include "tokens/issuer_metadata.hpp"

namespace halvane {
namespace {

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
  if (error.kind == SignInError::Kind::Unreachable) return sign_in_unreachable(error.text());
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
  if (parts_.device_grant) co_return co_await renew_device(*caller);
  co_return co_await renew_password(*caller);
}

asio::awaitable<void> SeatTokenSource::forget_seat_token(std::string token) {
  auto guard = co_await lock_.lock();
  if (guard && state_.seat_token && state_.seat_token->access_token == token) {
    state_.seat_token.reset();
  }
}

std::shared_ptr<SeatTokenSource::EndpointLookup> SeatTokenSource::start_endpoint_lookup(
    const asio::any_io_executor& executor) {
  auto done = std::make_shared<EndpointLookup>(executor, 1);
  auto on_end = [done](std::exception_ptr error, std::expected<std::string, BridgeError> found) {
    (void)done->try_send(error, std::move(found));
  };
  // Everything by value: the lookup needs nothing of the source.
  asio::co_spawn(executor, look_up_token_endpoint(parts_.issuer, parts_.issuer_client),
                 std::move(on_end));
  return done;
}

asio::awaitable<std::expected<void, BridgeError>> SeatTokenSource::finish_endpoint_lookup(
    std::shared_ptr<EndpointLookup> lookup) {
  if (!lookup) co_return std::expected<void, BridgeError>{};
  auto found = co_await lookup->async_receive(asio::use_awaitable);
  if (!found) co_return std::unexpected(std::move(found.error()));
  state_.issuer.token_endpoint = std::move(*found);
  co_return std::expected<void, BridgeError>{};
}

asio::awaitable<GrantOutcome> SeatTokenSource::request(SecretString form) {
  GrantParty party{*parts_.key, parts_.issuer, parts_.issuer_client, *parts_.clock};
  co_return co_await request_seat_token(party, state_.issuer, std::move(form));
}

SeatTokenSource::TokenResult SeatTokenSource::keep(SeatToken token) {
  std::string text = token.access_token;
  state_.seat_token = std::move(token);
  return text;
}

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew_device(
    const RenewalOutcome& caller) {
  const DeviceGrant& grant = *parts_.device_grant;
  bool nonce_repeated = false;
  for (;;) {
    // A grant under way is seen through; none is started for a caller gone.
    if (caller.abandoned()) co_return std::unexpected(cancelled());
    auto outcome = co_await request(refresh_form(grant.refresh_token.view(), grant.client_id));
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

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew_password(
    const RenewalOutcome& caller) {
  bool refusal_repeated = false;
  bool nonce_repeated = false;
  for (;;) {
    // Checked only between steps: a session renewal under way is always seen
    // through to its save, since its refresh token is used up already.
    if (caller.abandoned()) co_return std::unexpected(cancelled());
    const std::uint64_t now = parts_.clock->now_seconds();
    std::shared_ptr<SaveUnderWay> save;
    if (!state_.session || state_.session->expires_at <= saturating_add(now, kSessionMargin)) {
      state_.session.reset();
      // The first exchange needs the issuer's metadata, which needs nothing
      // of the sign-in: it is fetched while the credential store is read and
      // the session renewed, each waited on side by side. What goes wrong
      // with the sign-in is still told first.
      std::shared_ptr<EndpointLookup> lookup;
      if (!state_.issuer.token_endpoint) {
        const auto executor = co_await asio::this_coro::executor;
        lookup = start_endpoint_lookup(executor);
      }
      auto renewed = co_await renew_session(now, caller);
      auto found = co_await finish_endpoint_lookup(std::move(lookup));
      if (!renewed) co_return std::unexpected(std::move(renewed.error()));
      save = std::move(*renewed);
      if (caller.abandoned() || !found) {
        co_await finish_save(std::move(save));
        co_return std::unexpected(found ? cancelled() : std::move(found.error()));
      }
    }
    // The exchange goes out while the store saves the rotated refresh token:
    // the one waits on the issuer, the other on the credential store. The save
    // is awaited before anything else, the next load of the sign-in above all.
    auto outcome =
        co_await request(exchange_form(state_.session->access_token.view(), parts_.seat));
    if (save) co_await finish_save(std::move(save));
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

// Loads the saved sign-in, renews its session (once more with a newer refresh
// token another process may have saved), saves the rotated refresh token and
// keeps the session. The sign-in lock is held from the load through the save:
// without it another process could rotate the token loaded here before this
// renewal sends it and save its own only after this one looked again (so a
// person still signed in would be told to sign in again), or a login or
// logout in between would be undone by the save of the older sign-in.
asio::awaitable<std::expected<std::shared_ptr<SeatTokenSource::SaveUnderWay>, BridgeError>>
SeatTokenSource::renew_session(std::uint64_t now, const RenewalOutcome& caller) {
  auto held = co_await hold_sign_in();
  // Nothing is sent yet: a caller gone while this waited starts nothing.
  if (caller.abandoned()) co_return std::unexpected(cancelled());
  auto loaded = co_await load_sign_in();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto client = sign_in_client(*loaded);
  if (!client) co_return std::unexpected(sign_in_unreachable(std::move(client.error())));

  auto session = co_await client->refresh(loaded->refresh_token.view());
  if (!session && session.error().kind == SignInError::Kind::Refused) {
    auto again = co_await load_sign_in();
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (again->refresh_token == loaded->refresh_token) {
      co_return std::unexpected(from_sign_in_error(session.error()));
    }
    loaded = std::move(again);
    session = co_await client->refresh(loaded->refresh_token.view());
  }
  if (!session) co_return std::unexpected(from_sign_in_error(session.error()));

  loaded->refresh_token = session->refresh_token;
  const auto executor = co_await asio::this_coro::executor;
  auto save = start_save(*loaded, std::move(held), executor);
  state_.session =
      Session{std::move(session->access_token), saturating_add(now, session->expires_in)};
  co_return save;
}

asio::awaitable<std::optional<SignInLock>> SeatTokenSource::hold_sign_in() {
  // Named, not written inside the co_await: see platform/runtime.hpp.
  auto hold = [store = parts_.store] { return hold_sign_in_lock(store->lock_place()); };
  co_return co_await run_blocking(*parts_.blocking_pool, std::move(hold));
}

asio::awaitable<std::expected<PasswordSignIn, BridgeError>> SeatTokenSource::load_sign_in() {
  // Named, not written inside the co_await: see platform/runtime.hpp.
  auto load = [store = parts_.store] { return load_saved_sign_in(*store); };
  auto loaded = co_await run_blocking(*parts_.blocking_pool, std::move(load));
  if (!loaded) {
    co_return std::unexpected(no_credential_store(std::move(loaded.error())));
  }
  auto sign_in = password_sign_in(std::move(*loaded));
  if (!sign_in) co_return std::unexpected(saved_sign_in_unusable(std::move(sign_in.error())));
  if (!*sign_in) co_return std::unexpected(not_signed_in());
  co_return std::move(**sign_in);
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

std::shared_ptr<SeatTokenSource::SaveUnderWay> SeatTokenSource::start_save(
    const PasswordSignIn& sign_in, std::optional<SignInLock> held,
    const asio::any_io_executor& executor) {
  auto done = std::make_shared<SaveUnderWay>(executor, 1);
  // Everything by value: the save runs to its end even if nobody waits for it.
  asio::post(*parts_.blocking_pool, [store = parts_.store, saved = SavedSignIn{sign_in},
                                     held = std::move(held), done]() mutable {
    const bool stored = save_saved_sign_in(*store, saved).has_value();
    // Another process may renew the sign-in from here on: it finds this one's
    // refresh token saved.
    held.reset();
    (void)done->try_send(asio::error_code{}, stored);
  });
  return done;
}

asio::awaitable<void> SeatTokenSource::finish_save(std::shared_ptr<SaveUnderWay> save) {
  const bool saved = co_await save->async_receive(asio::use_awaitable);
  if (!saved) parts_.diagnostics->message(kNotSaved);
}

}  // namespace halvane
