/*
 * Turns one command into at most two signed POSTs and folds every outcome into a result object or
 * an error value. A call is prepared once, a token is fetched, and the token's hash, the last
 * nonce and the clock's time go into a new proof for each POST. A first 401 leads to a second
 * POST, with the same token or a new one depending on the reason the seat gives. Tasks share the
 * nonce and the cached token hash, each behind its own mutex that is released before anything is
 * awaited.
 */
#include "seat/seat_client.hpp"

#include <asio/this_coro.hpp>

#include "base/client_settings.hpp"
#include "base/failures.hpp"
#include "device/dpop_proof.hpp"
#include "platform/secret_string.hpp"

namespace halvane {
namespace {

using nlohmann::json;

// Checked right before each nested co_await: Asio throws from one that starts
// after a cancellation, and nothing may be thrown across this seam.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

BridgeError stopped() {
  return seat_unreachable("cancelled");
}

}  // namespace

SeatClient::SeatClient(std::string seat_address, HttpsClient https,
                       std::shared_ptr<TokenSource> tokens, DeviceKeyPtr key,
                       std::shared_ptr<const Clock> clock)
    : address_(std::move(seat_address)),
      https_(std::move(https)),
      tokens_(std::move(tokens)),
      key_(std::move(key)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

// fetch_add returns the value before the increment, so the first request gets id 1 and concurrent
// tasks get different ids.
PreparedSeatRequest SeatClient::prepare(std::string_view method, std::optional<json> params) {
  return prepare_seat_request(next_id_.fetch_add(1), method, std::move(params));
}

// Returns a copy made under the lock, so a proof being signed keeps its nonce while another task
// stores a newer one.
std::optional<std::string> SeatClient::seat_nonce() const {
  std::lock_guard lock(nonce_mutex_);
  return nonce_;
}

void SeatClient::keep_nonce(const HttpResponse& response) {
  auto nonce = last_readable_header(response, "dpop-nonce");
  // An answer without the header leaves the earlier nonce in place; it does not clear it.
  if (!nonce) return;
  std::lock_guard lock(nonce_mutex_);
  nonce_ = std::move(nonce);
}

std::expected<std::string, std::string> SeatClient::token_hash(std::string_view token) {
  std::lock_guard lock(token_hash_mutex_);
  // An empty hash means that nothing has been hashed yet. The lock covers the comparison and both
  // assignments, so hash and token always belong together.
  if (token_hash_.empty() || hashed_token_.view() != token) {
    auto hash = dpop_token_hash(token);
    // Returning before either field changes keeps the previous pair usable after a failure.
    if (!hash) return hash;
    hashed_token_ = SecretString(token);
    token_hash_ = std::move(*hash);
  }
  return token_hash_;
}

asio::awaitable<std::expected<SeatAnswer, BridgeError>> SeatClient::post_to_seat(
    const PreparedSeatRequest& request, std::string_view token) {
  // Read anew for each POST: this is how the second attempt picks up the nonce that keep_nonce
  // stored from the 401.
  const std::optional<std::string> nonce = seat_nonce();
  const auto hash = token_hash(token);
  if (!hash) co_return std::unexpected(seat_proof_failed(hash.error()));
  auto proof =
      sign_dpop_proof_with_token_hash(*key_, "POST", address_, *hash, nonce, clock_->now_seconds());
  if (!proof) co_return std::unexpected(seat_proof_failed(std::move(proof.error())));

  // The body is copied, not moved, because call_seat may post the same request again.
  HttpRequest http{"POST", address_, {}, request.body, kSeatClient.redirects};
  // The three extra places are for Authorization, DPoP and Content-Type, so a request with four
  // prepared headers needs seven.
  http.headers.reserve(request.headers.size() + 3);
  // Built in place: a temporary copy of the token would be freed unwiped.
  std::string authorization;
  // Five is the length of "DPoP " with its space. With the full size reserved, the appends never
  // reallocate and leave no part of the token behind in a freed buffer.
  authorization.reserve(5 + token.size());
  authorization.append("DPoP ").append(token);
  http.headers.push_back({"Authorization", std::move(authorization)});
  http.headers.push_back({"DPoP", std::move(*proof)});
  http.headers.insert(http.headers.end(), request.headers.begin(), request.headers.end());
  http.headers.push_back({"Content-Type", "application/json"});

  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(stopped());
  auto response = co_await https_.send(std::move(http));
  if (!response) {
    // Without an answer the seat counts as unreachable; once answer headers have arrived, a
    // failure means an unreadable answer instead.
    if (!response.error().answered) {
      co_return std::unexpected(seat_unreachable(response.error().message));
    }
    // The nonce counts even when the body that followed it was lost.
    keep_nonce(response.error().partial);
    co_return std::unexpected(seat_answer_unreadable(response.error().message));
  }
  // Must come before the move below, which gives the headers away.
  keep_nonce(*response);
  co_return make_seat_answer(std::move(*response));
}

// The token source may wait (for its lock, or for the issuer), and Asio throws
// from such a wait once the call is cancelled: that becomes the cancelled error.
asio::awaitable<std::expected<std::string, BridgeError>> SeatClient::fetch_token() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (!cancelled(state)) {
    try {
      co_return co_await tokens_->get_seat_token();
    } catch (...) {
      // An exception while the call is not cancelled is a real failure and travels on; otherwise
      // control falls through to the cancelled error.
      if (!cancelled(state)) throw;
    }
  }
  co_return std::unexpected(stopped());
}

asio::awaitable<bool> SeatClient::forget_token(const SecretString& token) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (!cancelled(state)) {
    try {
      co_await tokens_->forget_seat_token(std::string(token.view()));
      // A cancellation that arrived during the wait gives false even though the source finished,
      // so true means the caller may go on.
      co_return !cancelled(state);
    } catch (...) {
      if (!cancelled(state)) throw;
    }
  }
  co_return false;
}

asio::awaitable<std::expected<json, BridgeError>> SeatClient::call_seat(
    std::string method, std::optional<json> params) {
  const PreparedSeatRequest request = prepare(method, std::move(params));
  // The state can be asked again after each await and then reports cancellations that arrived in
  // the meantime.
  const auto state = co_await asio::this_coro::cancellation_state;

  if (cancelled(state)) co_return std::unexpected(stopped());
  auto token = co_await fetch_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  SecretString held(std::move(*token));

  if (cancelled(state)) co_return std::unexpected(stopped());
  auto answer = co_await post_to_seat(request, held.view());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status == 401) {
    if (cancelled(state)) co_return std::unexpected(stopped());
    const auto reason = find_authenticate_parameter(answer->authenticate, "error");
    // A 401 with error="use_dpop_nonce" skips this block and is repeated with the same token. Any
    // other reason, or none at all (an empty optional compares unequal), has the token dropped and
    // fetched again.
    if (reason != "use_dpop_nonce") {
      // Another task may already hold a newer token; the source only drops
      // this very one, so that token survives.
      if (!co_await forget_token(held)) co_return std::unexpected(stopped());
      token = co_await fetch_token();
      if (!token) co_return std::unexpected(std::move(token.error()));
      held = SecretString(std::move(*token));
      if (cancelled(state)) co_return std::unexpected(stopped());
    }
    // This answer is final: a second 401 goes to read_seat_answer like any other status.
    answer = co_await post_to_seat(request, held.view());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
  }
  co_return read_seat_answer(*answer);
}

}  // namespace halvane
