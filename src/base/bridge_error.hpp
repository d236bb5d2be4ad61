#pragma once
// The one error value of the token and seat paths: a JSON-RPC error code, a
// sentence for people, and a data object naming the failure for programs.
// The errors the program makes come from the named factories of
// base/failures.hpp; only the seat's own errors are passed through as sent.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// 1000 plus the HTTP status whose meaning the failure shares.
enum class FailureCode : std::int64_t {
  kSignInNeeded = 1401,  // missing or refused sign-in or token: a person must act
  kRefused = 1403,       // refused for rights, class or size
  kQuota = 1429,         // a quota is used up: try again later
  kUnavailable = 1503,   // unavailable, unreachable, or an answer that could not be used
};

// Who a failure is attributed to.
enum class FailureSource {
  kShim,  // this program noticed it itself
  kSeat,
  kIssuer,
  kSignIn,  // the password sign-in service
};

// The source as the data object spells it ("sign-in" with a hyphen).
[[nodiscard]] std::string_view source_word(FailureSource source);

struct BridgeError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  // data = {"error": word, "source": source_word(source)}.
  [[nodiscard]] static BridgeError make(FailureCode code, FailureSource source,
                                        std::string_view word, std::string message);
  // The seat's own JSON-RPC error, data unchanged (absent when it sent none).
  [[nodiscard]] static BridgeError pass_through(std::int64_t code, std::string message,
                                                std::optional<nlohmann::json> data);

  // Set a member of the data object made by make(); each replaces an earlier value.
  BridgeError& add_http_status(std::uint16_t status);
  BridgeError& add_retry_after(std::uint64_t seconds);

  // {"code", "data" (left out when absent), "message"}.
  [[nodiscard]] nlohmann::json to_json() const;
  // What the command line prints after its prefix.
  [[nodiscard]] const std::string& text() const { return message; }

 private:
  void add_number(std::string_view name, std::uint64_t value);
};

}  // namespace halvane
