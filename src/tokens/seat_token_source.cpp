#include "tokens/seat_token_source.hpp"

#include <limits>
#include <utility>

#include "platform/runtime.hpp"
#include "signin/signin_client.hpp"

namespace halvane {
namespace {

constexpr std::uint64_t kSeatTokenMargin = 30;
constexpr std::uint64_t kSessionMargin = 60;

constexpr std::string_view kNotSaved =
    "the renewed sign-in could not be saved; `halvane-mcp login` will be needed again";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

BridgeError not_signed_in(std::string message) {
  return BridgeError::make(1401, "shim", "not_signed_in", std::move(message));
}

BridgeError sign_in_unreachable(std::string message) {
  return BridgeError::make(1503, "sign-in", "sign_in_unreachable", std::move(message));
}

BridgeError from_sign_in_error(const SignInError& error) {
  if (error.kind == SignInError::Kind::Unreachable) return sign_in_unreachable(error.text());
  return BridgeError::make(1401, "sign-in", "sign_in_expired",
                           "The saved sign-in is no longer accepted (" + error.detail +
                               "): run `halvane-mcp login` again.");
}

BridgeError nonce_repeated_error() {
  return BridgeError::make(1503, "issuer", "use_dpop_nonce",
                           "The issuer keeps asking for a new proof nonce and gave no token.");
}

}  // namespace

SeatTokenSource::SeatTokenSource(SeatTokenSourceParts parts) : parts_(std::move(parts)) {}

asio::awaitable<std::expected<std::string, BridgeError>> SeatTokenSource::get_seat_token() {
  auto guard = co_await lock_.lock();
  if (!guard) {
    // The caller was cancelled while waiting; it reads the same error as a
    // renewal whose request was cancelled.
    co_return std::unexpected(BridgeError::make(1503, "issuer", "issuer_unreachable",
                                                "The issuer could not be reached: cancelled"));
  }
  const std::uint64_t now = parts_.clock->now_seconds();
  if (state_.seat_token && state_.seat_token->expires_at > saturating_add(now, kSeatTokenMargin)) {
    co_return state_.seat_token->access_token;
  }
  state_.seat_token.reset();
  if (parts_.device_grant) co_return co_await renew_device();
  co_return co_await renew_password();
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
  state_.seat_token = std::move(token);
  return text;
}

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew_device() {
  const DeviceGrant& grant = *parts_.device_grant;
  bool nonce_repeated = false;
  for (;;) {
    auto outcome = co_await request(refresh_form(grant.refresh_token.view(), grant.client_id));
    if (auto* token = std::get_if<SeatToken>(&outcome)) co_return keep(std::move(*token));
    if (std::holds_alternative<GrantRefused>(outcome)) {
      co_return std::unexpected(BridgeError::make(
          1401, "issuer", "invalid_grant",
          "The issuer no longer accepts this agent's device sign-in (it was revoked, ran out, or "
          "the seat is gone): run `halvane-mcp login --device` again."));
    }
    if (std::holds_alternative<NonceDemanded>(outcome)) {
      if (std::exchange(nonce_repeated, true)) co_return std::unexpected(nonce_repeated_error());
      continue;
    }
    co_return std::unexpected(std::move(std::get<BridgeError>(outcome)));
  }
}

asio::awaitable<SeatTokenSource::TokenResult> SeatTokenSource::renew_password() {
  bool refusal_repeated = false;
  bool nonce_repeated = false;
  for (;;) {
    const std::uint64_t now = parts_.clock->now_seconds();
    if (!state_.session || state_.session->expires_at <= saturating_add(now, kSessionMargin)) {
      state_.session.reset();
      auto renewed = co_await renew_session(now);
      if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    }
    auto outcome =
        co_await request(exchange_form(state_.session->access_token.view(), parts_.seat));
    if (auto* token = std::get_if<SeatToken>(&outcome)) co_return keep(std::move(*token));
    if (std::holds_alternative<GrantRefused>(outcome)) {
      if (std::exchange(refusal_repeated, true)) {
        co_return std::unexpected(BridgeError::make(
            1401, "issuer", "invalid_grant",
            "The issuer does not accept this sign-in: run `halvane-mcp login` again, and check "
            "that it is the sign-in service this issuer takes."));
      }
      state_.session.reset();
      continue;
    }
    if (std::holds_alternative<NonceDemanded>(outcome)) {
      if (std::exchange(nonce_repeated, true)) co_return std::unexpected(nonce_repeated_error());
      continue;
    }
    co_return std::unexpected(std::move(std::get<BridgeError>(outcome)));
  }
}

// Loads the saved sign-in, renews its session (once more with a newer refresh
// token another process may have saved), saves the rotated refresh token and
// keeps the session.
asio::awaitable<std::expected<void, BridgeError>> SeatTokenSource::renew_session(
    std::uint64_t now) {
  auto loaded = co_await load_sign_in();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto client = SignInClient::make(loaded->signin, loaded->key, parts_.signin_bundle);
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
  co_await save_sign_in(*loaded);
  state_.session =
      Session{std::move(session->access_token), saturating_add(now, session->expires_in)};
  co_return std::expected<void, BridgeError>();
}

asio::awaitable<std::expected<PasswordSignIn, BridgeError>> SeatTokenSource::load_sign_in() {
  // Named, not a temporary in the co_await: g++ 12 destroys a capturing
  // lambda temporary of a co_await expression twice.
  auto read = [store = parts_.store]() -> std::expected<std::optional<SecretString>, std::string> {
    try {
      return store->read();
    } catch (const std::exception& e) {
      return std::unexpected(store_failure_message(e.what()));
    }
  };
  auto text = co_await run_blocking(*parts_.blocking_pool, std::move(read));
  if (!text) {
    co_return std::unexpected(
        BridgeError::make(1503, "shim", "no_credential_store", std::move(text.error())));
  }
  if (!*text) {
    co_return std::unexpected(
        not_signed_in("Not signed in: run `halvane-mcp login` on this machine, then try again."));
  }
  auto sign_in = parse_password_sign_in((*text)->view());
  if (!sign_in) co_return std::unexpected(not_signed_in(std::move(sign_in.error())));
  co_return std::move(*sign_in);
}

asio::awaitable<void> SeatTokenSource::save_sign_in(const PasswordSignIn& sign_in) {
  auto write = [store = parts_.store, text = SavedSignIn{sign_in}.to_json()]() -> bool {
    try {
      return store->write(text.view()).has_value();
    } catch (...) {
      return false;
    }
  };
  const bool saved = co_await run_blocking(*parts_.blocking_pool, std::move(write));
  if (!saved) parts_.diagnostics->message(kNotSaved);
}

}  // namespace halvane
