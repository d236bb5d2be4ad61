#pragma once
// The JSON-RPC error object, written the one way both error values need:
// {"code", "data" (left out when absent), "message"}.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace halvane {

[[nodiscard]] nlohmann::json json_rpc_error_object(std::int64_t code, const std::string& message,
                                                   const std::optional<nlohmann::json>& data);

}  // namespace halvane
