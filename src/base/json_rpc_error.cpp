/*
 * Builds the error object member by member; an optional that holds a JSON null still counts as
 * present and is written.
 */
#include "base/json_rpc_error.hpp"

namespace halvane {

nlohmann::json json_rpc_error_object(std::int64_t code, const std::string& message,
                                     const std::optional<nlohmann::json>& data) {
  nlohmann::json object = nlohmann::json::object();
  object["code"] = code;
  if (data) object["data"] = *data;
  object["message"] = message;
  return object;
}

}  // namespace halvane
