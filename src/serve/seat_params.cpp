#include "serve/seat_params.hpp"

#include "base/json_text.hpp"

namespace halvane {

std::expected<nlohmann::json, RpcError> seat_params_for(std::string_view method,
                                                        const nlohmann::json& params) {
  if (method == "tools/list") return nlohmann::json::object();
  if (method != "tools/call") return std::unexpected(RpcError::method_not_found());
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    return std::unexpected(RpcError::invalid_params("no tool name"));
  }
  nlohmann::json seat = {{"name", *name}};
  if (const auto args = params.find("arguments"); args != params.end()) seat["arguments"] = *args;
  return seat;
}

void shape_result(nlohmann::json& result, const std::optional<std::string>& agreed) {
  if (!agreed || !result.is_object()) return;
  result.erase("resultType");
  if (*agreed != "2025-06-18" && *agreed != "2025-11-25") result.erase("structuredContent");
}

std::string request_key(const nlohmann::json& id) { return write_json(id); }

}  // namespace halvane
