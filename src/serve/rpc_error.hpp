#pragma once
// The error object of a JSON-RPC error reply: the framing and protocol errors
// this server answers itself, and the BridgeErrors of the seat path.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bridge_error.hpp"

namespace halvane {

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  // -32700: the line is not JSON.
  [[nodiscard]] static RpcError parse_error();
  // -32600: the message is not a request.
  [[nodiscard]] static RpcError invalid_request();
  // -32600 with data {"supported"}: a plain request before any initialize.
  [[nodiscard]] static RpcError not_initialized();
  // -32601.
  [[nodiscard]] static RpcError method_not_found();
  // -32602 "Invalid params: {detail}".
  [[nodiscard]] static RpcError invalid_params(std::string_view detail);
  // -32022 with data {"requested": `requested` as sent, "supported"}.
  [[nodiscard]] static RpcError unsupported_version(nlohmann::json requested);
  // The error's code, message and data, unchanged.
  [[nodiscard]] static RpcError from(BridgeError error);

  // {"code", "data" (left out when absent), "message"}.
  [[nodiscard]] nlohmann::json to_json() const;
};

}  // namespace halvane
