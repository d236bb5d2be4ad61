/*
 * Builds the error value and its JSON-RPC form. Errors from make carry a data object that the add
 * methods extend; passed-through errors keep the data they came with.
 */
#include "base/bridge_error.hpp"

#include <utility>

#include "base/json_rpc_error.hpp"

namespace halvane {

// The return after the switch covers values outside the enumeration, which count as "shim".
std::string_view source_word(FailureSource source) {
  switch (source) {
    case FailureSource::kShim:
      return "shim";
    case FailureSource::kSeat:
      return "seat";
    case FailureSource::kIssuer:
      return "issuer";
    case FailureSource::kSignIn:
      return "sign-in";
  }
  return "shim";
}

// For example, kQuota with kSeat gives code 1429 and "source": "seat".
BridgeError BridgeError::make(FailureCode code, FailureSource source, std::string_view word,
                              std::string message) {
  nlohmann::json data = nlohmann::json::object();
  data["error"] = std::string(word);
  data["source"] = std::string(source_word(source));
  return BridgeError{std::to_underlying(code), std::move(message), std::move(data)};
}

BridgeError BridgeError::pass_through(std::int64_t code, std::string message,
                                      std::optional<nlohmann::json> data) {
  return BridgeError{code, std::move(message), std::move(data)};
}

BridgeError& BridgeError::add_http_status(std::uint16_t status) {
  add_number("http_status", status);
  return *this;
}

BridgeError& BridgeError::add_retry_after(std::uint64_t seconds) {
  add_number("retry_after", seconds);
  return *this;
}

// Does nothing when data is absent or not an object, as can happen after pass_through.
void BridgeError::add_number(std::string_view name, std::uint64_t value) {
  if (data && data->is_object()) (*data)[std::string(name)] = value;
}

nlohmann::json BridgeError::to_json() const {
  return json_rpc_error_object(code, message, data);
}

}  // namespace halvane
