/*
 * Turns a seat answer into an error in two tries. A JSON-RPC error object in the body wins
 * whatever the HTTP status is; when the body holds no usable one, the status chooses the error.
 * Both tries look members up in a way that treats a missing or wrongly typed one as absent, so a
 * null or odd body falls through to the status.
 */
#include "seat/seat_refusal.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/failures.hpp"

namespace halvane {
namespace {

using nlohmann::json;

std::optional<std::string> string_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A code the JSON-RPC error can carry unchanged: an integer in the signed
// 64-bit range (the parser keeps large positive integers unsigned).
std::optional<std::int64_t> rpc_code(const json& code) {
  if (code.is_number_unsigned()) {
    const auto n = code.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more gives nothing, because the cast below would turn it
    // into a negative code.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (code.is_number_integer()) return code.get<std::int64_t>();
  return std::nullopt;
}

std::optional<BridgeError> pass_through(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  const auto code_member = error->find("code");
  if (code_member == error->end()) return std::nullopt;
  const auto code = rpc_code(*code_member);
  auto message = string_member(*error, "message");
  // Both are required: an error whose code is 1.5, or whose message is not a string, is left to
  // the HTTP status.
  if (!code || !message) return std::nullopt;

  std::optional<json> data;
  if (const auto it = error->find("data"); it != error->end()) data = *it;
  // The plan sentence needs this code and this word together. With tool "search" and plan "free",
  // the message "Denied" becomes "Denied. search is not in your plan (free)."
  if (*code == -32040 && data && string_member(*data, "error") == "entitlement_required") {
    const auto tool = string_member(*data, "tool").value_or("this tool");
    const auto plan = string_member(*data, "plan").value_or("current");
    *message += ". " + tool + " is not in your plan (" + plan + ").";
  }
  return BridgeError::pass_through(*code, std::move(*message), std::move(data));
}

BridgeError forbidden(const SeatAnswer& answer, const std::optional<std::string>& seat_word,
                      const std::optional<std::string>& description) {
  // The body's word is tried before the scope, so a "wrong_tier" answer that also names a scope is
  // still reported as the wrong tier.
  if (seat_word == "wrong_tier") return seat_wrong_tier(description);
  if (auto scope = find_authenticate_parameter(answer.authenticate, "scope")) {
    return seat_insufficient_scope(*scope);
  }
  return seat_forbidden();
}

BridgeError http_refusal(const SeatAnswer& answer, const json& value) {
  const auto seat_word = string_member(value, "error");
  const auto description = string_member(value, "error_description");
  switch (answer.status) {
    case 401:
      return seat_unauthorized();
    case 403:
      return forbidden(answer, seat_word, description);
    case 413:
      return seat_too_large();
    case 429:
      return seat_rate_limited(answer.retry_after);
    case 503:
      return seat_busy(answer.retry_after);
    default:
      break;
  }
  return seat_unexpected_answer(answer.status, seat_word, description);
}

}  // namespace

BridgeError seat_refusal(const SeatAnswer& answer, const json& value) {
  if (auto passed = pass_through(value)) return std::move(*passed);
  return http_refusal(answer, value);
}

}  // namespace halvane
