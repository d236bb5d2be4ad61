#include "seat/seat_request.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/mcp_protocol.hpp"
#include "base/program_info.hpp"

namespace halvane {
namespace {

using nlohmann::json;

// Built once: a braced json list copies each of its members again, and this
// goes into every request.
const json& program_meta() {
  static const json meta{
      {mcp::kClientCapabilitiesKey, json::object()},
      {mcp::kClientInfoKey, {{"name", kProgramName}, {"version", kProgramVersion}}},
      {mcp::kProtocolVersionKey, mcp::kSeatProtocolVersion},
  };
  return meta;
}

std::optional<std::string> target_of(const json& params) {
  for (const char* member : {"name", "uri"}) {
    const auto it = params.find(member);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

bool sendable_as_is(std::string_view text) {
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  const bool printable = std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (!printable) return false;
  // A value that already looks encoded would be decoded by the seat, so it is
  // wrapped once more to keep its meaning.
  const bool looks_encoded =
      text.size() >= kOpen.size() && text.starts_with(kOpen) && text.ends_with(kClose);
  return !looks_encoded;
}

}  // namespace

std::string mcp_name_value(std::string_view target) {
  if (sendable_as_is(target)) return std::string(target);
  return "=?base64?" + base64_encode(as_bytes(target)) + "?=";
}

PreparedSeatRequest prepare_seat_request(std::uint64_t id, std::string_view method,
                                         std::optional<json> params) {
  json seat_params = (params && params->is_object()) ? std::move(*params) : json::object();
  seat_params["_meta"] = program_meta();
  std::optional<std::string> target = target_of(seat_params);

  // Member by member: a braced list would copy the params once more.
  json body = json::object();
  body["id"] = id;
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = std::move(seat_params);

  PreparedSeatRequest prepared;
  prepared.id = id;
  prepared.body = write_json(body);
  prepared.headers = {
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", std::string(mcp::kSeatProtocolVersion)},
      {"Mcp-Method", std::string(method)},
  };
  if (target) {
    prepared.headers.push_back({"Mcp-Name", mcp_name_value(*target)});
  }
  return prepared;
}

}  // namespace halvane
