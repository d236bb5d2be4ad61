/*
 * Builds the errors this server answers with and turns them into JSON. Most factories fix the code
 * and message for their case, and two attach the supported versions as data so that the client can
 * pick one; from() carries over a BridgeError instead.
 */
#include "serve/rpc_error.hpp"

#include <utility>

#include "base/json_rpc_error.hpp"
#include "serve/protocol_versions.hpp"

namespace halvane {
namespace {

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;
// Lies in the -32000 to -32099 range that JSON-RPC leaves to servers; the four above are
// predefined by it.
constexpr std::int64_t kUnsupportedVersion = -32022;

}  // namespace

RpcError RpcError::parse_error() {
  return {kParseError, "Parse error", std::nullopt};
}

RpcError RpcError::invalid_request() {
  return {kInvalidRequest, "Invalid request", std::nullopt};
}

// Shares its code with invalid_request; the message and data tell them apart.
RpcError RpcError::not_initialized() {
  return {kInvalidRequest,
          "Invalid request: send initialize first, or carry the protocol version in each "
          "request's _meta",
          nlohmann::json{{"supported", supported_versions()}}};
}

RpcError RpcError::method_not_found() {
  return {kMethodNotFound, "Method not found", std::nullopt};
}

// For example, "no tool name" gives "Invalid params: no tool name".
RpcError RpcError::invalid_params(std::string_view detail) {
  return {kInvalidParams, "Invalid params: " + std::string(detail), std::nullopt};
}

RpcError RpcError::unsupported_version(nlohmann::json requested) {
  return {kUnsupportedVersion, "Unsupported protocol version",
          nlohmann::json{{"requested", std::move(requested)}, {"supported", supported_versions()}}};
}

RpcError RpcError::from(BridgeError error) {
  return {error.code, std::move(error.message), std::move(error.data)};
}

nlohmann::json RpcError::to_json() const {
  return json_rpc_error_object(code, message, data);
}

}  // namespace halvane
