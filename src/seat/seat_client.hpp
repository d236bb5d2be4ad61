#pragma once
// Sends one JSON-RPC request to the seat with a DPoP-bound seat token and a
// fresh proof, retries once on a first 401, and gives the result object or the
// error the answer amounts to. One per command; shared by every task of it.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bridge_error.hpp"
#include "device/device_key.hpp"
#include "platform/clock.hpp"
#include "platform/https_client.hpp"
#include "platform/secret_string.hpp"
#include "seat/seat_answer.hpp"
#include "seat/seat_request.hpp"
#include "tokens/token_source.hpp"

namespace halvane {

class SeatClient {
 public:
  // `seat_address` is used unchanged as the POST address and the proof's
  // "htu". `https` is the seat's own client (seat trust, 100 s per request).
  // `key` must be the key the token source's tokens are bound to. The clock
  // gives the proofs' "iat"; null means the system clock.
  SeatClient(std::string seat_address, HttpsClient https, std::shared_ptr<TokenSource> tokens,
             DeviceKeyPtr key, std::shared_ptr<const Clock> clock = nullptr);
  SeatClient(const SeatClient&) = delete;
  SeatClient& operator=(const SeatClient&) = delete;

  // Safe to call from several tasks at once. At most two POSTs and two token
  // requests per call. Honours per-operation cancellation: the pending token
  // request or POST is abandoned and the call gives a "seat_unreachable" error
  // that nobody is meant to see. Never throws.
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, BridgeError>> call_seat(
      std::string method, std::optional<nlohmann::json> params);

  // Takes the next request id (from 1) and prepares the request.
  [[nodiscard]] PreparedSeatRequest prepare(std::string_view method,
                                            std::optional<nlohmann::json> params);

  // One signed POST. Any HTTP answer, whatever its status, is a SeatAnswer; a
  // "dpop-nonce" it brings becomes the seat nonce before its body is judged.
  // `request` and `token` must outlive the awaitable.
  [[nodiscard]] asio::awaitable<std::expected<SeatAnswer, BridgeError>> post_to_seat(
      const PreparedSeatRequest& request, std::string_view token);

  // The last DPoP nonce the seat sent, if any.
  [[nodiscard]] std::optional<std::string> seat_nonce() const;

 private:
  void keep_nonce(const HttpResponse& response);
  // Both give the cancelled error (false) instead of throwing when the call
  // is cancelled while the token source waits.
  asio::awaitable<std::expected<std::string, BridgeError>> fetch_token();
  asio::awaitable<bool> forget_token(const SecretString& token);
  // The proof's "ath" for `token`. A token is sent many times between
  // renewals, so the hash of the last one is kept rather than made per call.
  std::expected<std::string, std::string> token_hash(std::string_view token);

  std::string address_;
  HttpsClient https_;
  std::shared_ptr<TokenSource> tokens_;
  DeviceKeyPtr key_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex nonce_mutex_;
  std::optional<std::string> nonce_;
  std::mutex token_hash_mutex_;
  SecretString hashed_token_;
  std::string token_hash_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace halvane
