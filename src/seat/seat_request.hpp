#pragma once
// One JSON-RPC request to the seat, ready to post: the body the seat reads and
// the MCP headers that let it route the request without parsing the body.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https_client.hpp"

namespace halvane {

struct PreparedSeatRequest {
  std::uint64_t id = 0;
  // The compact JSON text {"id","jsonrpc","method","params"}. A retry posts
  // these same bytes, so the seat sees one id per call.
  std::string body;
  // Accept, MCP-Protocol-Version, Mcp-Method and, when the params name a
  // target, Mcp-Name, in that order.
  std::vector<HttpHeader> headers;
};

// Builds the request numbered `id`. Params are kept only when they are an
// object; their "_meta" is always replaced by the program's own, so nothing the
// agent put there reaches the seat. Taken by value: a tool's arguments may be
// large, and the caller's are moved into the body rather than copied.
[[nodiscard]] PreparedSeatRequest prepare_seat_request(std::uint64_t id, std::string_view method,
                                                       std::optional<nlohmann::json> params);

// The Mcp-Name header value for a target: the text itself when it is a safe,
// unambiguous header value, otherwise "=?base64?" + base64(bytes) + "?=".
[[nodiscard]] std::string mcp_name_value(std::string_view target);

}  // namespace halvane
