#pragma once
// What the forwarder sends the seat for an agent's tool request, and how the
// seat's result is shaped for the version the agent agreed.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "serve/rpc_error.hpp"

namespace halvane {

// tools/list: {} whatever the agent sent; tools/call: only "name" and, when
// present, "arguments" (of any type, null included). Anything else gives the
// error to reply with: method not found, or invalid params.
[[nodiscard]] std::expected<nlohmann::json, RpcError> seat_params_for(std::string_view method,
                                                                      const nlohmann::json& params);

// With an agreed version: "resultType" is removed, and "structuredContent"
// too unless the version is 2025-06-18 or 2025-11-25. Without one (a
// per-request client) the result is passed on with what the seat set, and
// gains what its revision requires that the seat left out: "resultType"
// "complete", and for a complete tools/list the caching hints "private", 0.
void shape_result(nlohmann::json& result, std::string_view method,
                  const std::optional<std::string>& agreed);

// The request's id written as compact JSON: 7 and "7" are different requests.
[[nodiscard]] std::string request_key(const nlohmann::json& id);

}  // namespace halvane
