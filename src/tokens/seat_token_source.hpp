#pragma once
// The token source of `serve` and `doctor`: keeps the last seat token while it
// has more than 30 s to live, and otherwise obtains one with the grant that
// fits the saved sign-in, the refresh grant of a device sign-in or the token
// exchange of a password sign-in's session. The session itself is renewed at
// the sign-in service when it has 60 s or less, and the renewed refresh token
// saved at once; so is a device sign-in's refresh token that the issuer
// rotated, before the seat token it came with is used. One asynchronous lock is held across each
// whole renewal, so concurrent callers share it; and the sign-in lock (platform/sign_in_lock.hpp)
// is held from the load of the saved sign-in through the save of the renewed
// one, so that other processes of this user (another `serve`, a `login` or a
// `logout`) take turns with it.
//
// A renewal runs as a task of its own, not as part of the call that needed
// it: the sign-in service rotates the refresh token as soon as it takes the
// request, so a renewal cut off half-way (the agent cancelled the request,
// the input ended, a time limit ran out) would leave a saved refresh token
// that no longer works. The call only waits for the renewal and may stop
// waiting; the renewal goes on to its end and saves and keeps what it got.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/saved_sign_in.hpp"
#include "device/device_key.hpp"
#include "platform/async_mutex.hpp"
#include "platform/clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/https_client.hpp"
#include "platform/one_shot.hpp"
#include "platform/secret_string.hpp"
#include "platform/sign_in_lock.hpp"
#include "platform/sign_in_store.hpp"
#include "platform/trust_bundle.hpp"
#include "signin/signin_client.hpp"
#include "tokens/grant_outcome.hpp"
#include "tokens/renewals_in_flight.hpp"
#include "tokens/token_grant.hpp"
#include "tokens/token_source.hpp"

namespace halvane {

struct SeatTokenSourceParts {
  DeviceKeyPtr key;
  std::string seat;    // as stored: a trailing "/" stays
  std::string issuer;  // every trailing "/" removed
  // The device sign-in as the set-up read it; absent for a password sign-in.
  std::optional<DeviceSignIn> device_sign_in;
  std::optional<TrustBundle> signin_bundle;
  std::shared_ptr<SignInStore> store;
  HttpsClient issuer_client;
  std::shared_ptr<const Clock> clock;
  // Store calls run here (the runtime's blocking pool); it must outlive the
  // source.
  asio::thread_pool* blocking_pool = nullptr;
  // Receives the one standard-error line of a renewed sign-in that could not
  // be saved, from any thread; it must outlive the source.
  DiagnosticSink* diagnostics = nullptr;
  // Where renewals run, each as a task of its own (the runtime's workers).
  asio::any_io_executor workers;
};

// Always owned by a shared_ptr: a renewal under way keeps its source alive.
class SeatTokenSource final : public TokenSource,
                              public std::enable_shared_from_this<SeatTokenSource> {
 public:
  // Every renewal of a password sign-in loads it from the store afresh, the
  // first one included: what the set-up read may since have been replaced.
  explicit SeatTokenSource(SeatTokenSourceParts parts);

  // Safe to call from many tasks on any executor at once; the source must
  // outlive every call. Honours per-operation cancellation: a cancelled call
  // stops waiting (for the lock or for the renewal it started) and gives an
  // error nobody is meant to see, while the renewal runs on.
  [[nodiscard]] asio::awaitable<std::expected<std::string, BridgeError>> get_seat_token() override;
  asio::awaitable<void> forget_seat_token(std::string token) override;

  // For the end of the process: from now on no renewal starts (a call that
  // would need one gives the cancelled error), and this completes once every
  // renewal under way has ended, its sign-in saved. One caller.
  [[nodiscard]] asio::awaitable<void> finish_renewals();

 private:
  struct Session {
    SecretString access_token;
    std::uint64_t expires_at = 0;
  };
  // Everything here is touched only while `lock_` is held.
  struct TokenState {
    std::optional<Session> session;
    std::optional<SeatToken> seat_token;
    IssuerFields issuer;
  };
  using TokenResult = std::expected<std::string, BridgeError>;
  // What one renewal gives the call that started it. The renewal runs as a
  // task of its own and always delivers; the call only waits for it and may
  // stop waiting, which the renewal sees.
  using RenewalOutcome = OneShot<TokenResult>;
  // A renewed sign-in not saved yet, with the sign-in lock held since it was
  // loaded.
  struct UnsavedSignIn {
    SavedSignIn saved;
    std::optional<SignInLock> held;
  };

  // Hands the held lock to a renewal task and waits for its outcome.
  asio::awaitable<TokenResult> renew_apart(AsyncMutex::Guard guard);
  // The renewal task. `caller` tells whether anybody still waits for it.
  asio::awaitable<TokenResult> renew(AsyncMutex::Guard held,
                                     std::shared_ptr<const RenewalOutcome> caller);
  asio::awaitable<TokenResult> renew_device(const RenewalOutcome& caller);
  // One refresh grant of the device sign-in saved now, and the save of a
  // rotated refresh token, the sign-in lock held throughout; once more with
  // a newer token another process saved after a refusal.
  asio::awaitable<GrantOutcome> refresh_device(const RenewalOutcome& caller);
  asio::awaitable<TokenResult> renew_password(const RenewalOutcome& caller);
  // Whether the session has 60 s or less to live at `now`.
  [[nodiscard]] bool session_runs_out(std::uint64_t now) const;
  // Renews the session and, the first time, looks up the token endpoint
  // beside it. Gives the renewed sign-in to save, or why there is nothing to
  // exchange (the sign-in saved first when it was renewed).
  asio::awaitable<std::expected<UnsavedSignIn, BridgeError>> renew_session_and_endpoint(
      std::uint64_t now, const RenewalOutcome& caller);
  // Keeps the renewed session with an expiry counted from `now`, and gives
  // the sign-in with its rotated refresh token, the sign-in lock still held.
  asio::awaitable<std::expected<UnsavedSignIn, BridgeError>> renew_session(
      std::uint64_t now, const RenewalOutcome& caller);
  // The session renewal at the sign-in service, once more with a newer
  // refresh token another process may have saved meanwhile.
  asio::awaitable<std::expected<SignInSession, BridgeError>> refresh_session(
      PasswordSignIn& loaded);
  // The token exchange of the kept session, with the save of `unsaved`, when
  // given, beside it.
  asio::awaitable<GrantOutcome> exchange_and_save(std::optional<UnsavedSignIn> unsaved);

  // The steps every renewal that rotates a saved credential takes: hold the
  // sign-in lock, read the saved sign-in afresh, send, save.
  // The sign-in lock of the store, or nothing when it cannot be had.
  asio::awaitable<std::optional<SignInLock>> hold_sign_in();
  asio::awaitable<std::expected<LoadedSignIn, BridgeError>> load_saved();
  asio::awaitable<std::expected<PasswordSignIn, BridgeError>> load_password();
  // The saved device sign-in, if it is still the one the set-up read.
  asio::awaitable<std::expected<DeviceSignIn, BridgeError>> load_device();
  // Saves on the blocking pool and lets go of the sign-in lock once done; a
  // failure is told on standard error, and the renewal goes on.
  asio::awaitable<void> save(UnsavedSignIn unsaved);

  // A sign-in client for this sign-in over the one HTTPS client of the source,
  // built at the first renewal that needs it.
  std::expected<SignInClient, std::string> sign_in_client(const PasswordSignIn& sign_in);
  asio::awaitable<GrantOutcome> request(SecretString form);
  TokenResult keep(SeatToken token);

  SeatTokenSourceParts parts_;
  RenewalsInFlight renewals_;
  AsyncMutex lock_;
  TokenState state_;
  // Touched only while `lock_` is held.
  std::optional<HttpsClient> signin_http_;
};

}  // namespace halvane
