#pragma once
// JSON-RPC 2.0 replies as this server writes them. The members come out in
// byte order when written with write_json: {"id","jsonrpc","result"} and
// {"error":{"code","data","message"},"id","jsonrpc"}.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/bridge_error.hpp"

namespace halvane {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

// `id` is echoed unchanged, whatever its JSON type.
[[nodiscard]] nlohmann::json make_result_reply(nlohmann::json id, nlohmann::json result);

// "data" is left out when `data` is empty.
[[nodiscard]] nlohmann::json make_error_reply(nlohmann::json id, std::int64_t code,
                                              std::string_view message,
                                              std::optional<nlohmann::json> data = std::nullopt);

// The error object is the BridgeError's code, message and data.
[[nodiscard]] nlohmann::json make_error_reply(nlohmann::json id, const BridgeError& error);

}  // namespace halvane
