/*
 * Narrows the agent's params to what the seat is sent, and adapts the seat's result in place
 * before it becomes the reply. With an agreed version shape_result only removes members; without
 * one it only adds those that are missing. No state is kept between calls.
 */
#include "serve/seat_params.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/mcp_protocol.hpp"

namespace halvane {

std::expected<nlohmann::json, RpcError> seat_params_for(std::string_view method,
                                                        const nlohmann::json& params) {
  if (method == mcp::kToolsList) return nlohmann::json::object();
  if (method != mcp::kToolsCall) return std::unexpected(RpcError::method_not_found());
  // For params that are not an object this iterator is a mere placeholder: the is_object test
  // below comes first, so it is never dereferenced.
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    return std::unexpected(RpcError::invalid_params("no tool name"));
  }
  // Built afresh rather than copied, so other members stay behind: {"name": "x", "_meta": {}} is
  // sent as {"name": "x"}.
  nlohmann::json seat = {{"name", *name}};
  if (const auto args = params.find("arguments"); args != params.end()) seat["arguments"] = *args;
  return seat;
}

namespace {

// Hints the seat did not give are the most cautious ones: a list that may be
// the person's own, not to be kept.
void complete_per_request_result(nlohmann::json& result, std::string_view method) {
  // emplace inserts only when the key is absent and returns the member either way, so a type the
  // seat set is kept, and one other than "complete" gets no caching hints below.
  const auto type = result.emplace(mcp::kResultTypeKey, mcp::kCompleteResultType).first;
  if (method != mcp::kToolsList || *type != mcp::kCompleteResultType) return;
  result.emplace(mcp::kCacheScopeKey, mcp::kPrivateCacheScope);
  result.emplace(mcp::kTtlKey, mcp::kNoCacheLifetimeMs);
}

}  // namespace

void shape_result(nlohmann::json& result, std::string_view method,
                  const std::optional<std::string>& agreed) {
  // Erasing by key throws on JSON that is not an object, so such a result passes through
  // unchanged.
  if (!result.is_object()) return;
  if (!agreed) {
    complete_per_request_result(result, method);
    return;
  }
  result.erase(mcp::kResultTypeKey);
  if (std::ranges::find(mcp::kStructuredContentVersions, *agreed) ==
      mcp::kStructuredContentVersions.end()) {
    result.erase("structuredContent");
  }
}

std::string request_key(const nlohmann::json& id) {
  return write_json(id);
}

}  // namespace halvane
