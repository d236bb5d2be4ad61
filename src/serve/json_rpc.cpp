/*
 * Builds the reply objects, moving the id and the result in so that a large result is not copied;
 * a null id is written as null, not left out.
 */
#include "serve/json_rpc.hpp"

#include <utility>

namespace halvane {

nlohmann::json make_result_reply(nlohmann::json id, nlohmann::json result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

nlohmann::json make_error_reply(nlohmann::json id, const RpcError& error) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = error.to_json();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

}  // namespace halvane
