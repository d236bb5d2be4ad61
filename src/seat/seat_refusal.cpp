#include "seat/seat_refusal.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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
  if (!code || !message) return std::nullopt;

  std::optional<json> data;
  if (const auto it = error->find("data"); it != error->end()) data = *it;
  if (*code == -32040 && data && string_member(*data, "error") == "entitlement_required") {
    const auto tool = string_member(*data, "tool").value_or("this tool");
    const auto plan = string_member(*data, "plan").value_or("current");
    *message += ". " + tool + " is not in your plan (" + plan + ").";
  }
  return BridgeError::pass_through(*code, std::move(*message), std::move(data));
}

BridgeError seat_error(std::int64_t code, std::string_view word, std::string message,
                       std::uint16_t status) {
  auto error = BridgeError::make(code, "seat", word, std::move(message));
  error.add_number("http_status", status);
  return error;
}

BridgeError waiting_error(std::int64_t code, std::string_view word, const std::string& lead,
                          std::uint64_t seconds, std::uint16_t status) {
  auto error = seat_error(code, word, lead + std::to_string(seconds) + " seconds.", status);
  error.add_number("retry_after", seconds);
  return error;
}

BridgeError forbidden(const SeatAnswer& answer, const std::optional<std::string>& seat_word,
                      const std::optional<std::string>& description) {
  if (seat_word == "wrong_tier") {
    const std::string reason = description.value_or("it is for another class of server");
    return seat_error(1403, "wrong_tier", "The seat refused this token: " + reason + ".", 403);
  }
  if (auto scope = find_authenticate_parameter(answer.authenticate, "scope")) {
    return seat_error(1403, "insufficient_scope",
                      "The seat refused: this token lacks the scope " + *scope + ".", 403);
  }
  return seat_error(1403, "forbidden", "The seat refused the request.", 403);
}

BridgeError http_refusal(const SeatAnswer& answer, const json& value) {
  const auto seat_word = string_member(value, "error");
  const auto description = string_member(value, "error_description");
  const std::uint16_t status = answer.status;
  switch (status) {
    case 401:
      return seat_error(
          1401, "unauthorized",
          "The seat did not accept the seat token, twice. Check that --issuer is the "
          "issuer this seat takes tokens from, and that this machine's clock is right.",
          401);
    case 403:
      return forbidden(answer, seat_word, description);
    case 413:
      return seat_error(1403, "too_large",
                        "The seat refused the request: it is larger than the seat reads (2 MiB).",
                        413);
    case 429:
      return waiting_error(1429, "rate_limited",
                           "The seat's request quota for this minute is used up: try again in ",
                           answer.retry_after.value_or(60), 429);
    case 503:
      return waiting_error(1503, "busy", "The seat is busy: try again in ",
                           answer.retry_after.value_or(30), 503);
    default:
      break;
  }
  const std::string word = seat_word.value_or("unexpected_answer");
  const std::string lead = "The seat answered HTTP " + std::to_string(status);
  return seat_error(
      1503, word,
      description ? lead + ": " + *description + "." : lead + " with nothing this program reads.",
      status);
}

}  // namespace

BridgeError seat_refusal(const SeatAnswer& answer, const json& value) {
  if (auto passed = pass_through(value)) return std::move(*passed);
  return http_refusal(answer, value);
}

}  // namespace halvane
