#include "serve/json_rpc.hpp"

#include <string>
#include <utility>

namespace halvane {

nlohmann::json make_result_reply(nlohmann::json id, nlohmann::json result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

nlohmann::json make_error_reply(nlohmann::json id, std::int64_t code, std::string_view message,
                                std::optional<nlohmann::json> data) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  if (data) error["data"] = std::move(*data);
  error["message"] = std::string(message);
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

nlohmann::json make_error_reply(nlohmann::json id, const BridgeError& error) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = error.to_json();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

}  // namespace halvane
