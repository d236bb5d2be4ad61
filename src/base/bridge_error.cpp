#include "base/bridge_error.hpp"

namespace halvane {

BridgeError BridgeError::make(std::int64_t code, std::string_view source, std::string_view word,
                              std::string message) {
  nlohmann::json data = nlohmann::json::object();
  data["error"] = std::string(word);
  data["source"] = std::string(source);
  return BridgeError{code, std::move(message), std::move(data)};
}

BridgeError BridgeError::pass_through(std::int64_t code, std::string message,
                                      std::optional<nlohmann::json> data) {
  return BridgeError{code, std::move(message), std::move(data)};
}

BridgeError& BridgeError::add_number(std::string_view name, std::uint64_t value) {
  if (data && data->is_object()) (*data)[std::string(name)] = value;
  return *this;
}

nlohmann::json BridgeError::to_json() const {
  nlohmann::json object = nlohmann::json::object();
  object["code"] = code;
  if (data) object["data"] = *data;
  object["message"] = message;
  return object;
}

}  // namespace halvane
