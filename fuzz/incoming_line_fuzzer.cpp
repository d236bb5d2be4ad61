// The agent's bytes on standard input up to the decision about each line:
// framing (in whole and in small chunks alike), trimming, classification,
// the version rules and the seat's params. Every framing error and every
// answer the router gives at once is a JSON-RPC error with a standard code
// for the request's id; initialize agrees only a supported version; the seat
// is sent nothing but a tool name and its arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mcp_protocol.hpp"
#include "fuzz_support.hpp"
#include "serve/incoming_message.hpp"
#include "serve/json_rpc.hpp"
#include "serve/line_buffer.hpp"
#include "serve/protocol_versions.hpp"
#include "serve/seat_params.hpp"

namespace {

using halvane::LineResult;
using nlohmann::json;

// Every line the buffer gives, then the rest at the end of input.
std::vector<LineResult> lines_of(std::string_view input, std::size_t chunk) {
  halvane::LineBuffer buffer;
  std::vector<LineResult> lines;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const std::string_view piece = input.substr(at, chunk);
    // Both ways in: appended, or read straight into the buffer.
    if ((at / chunk) % 2 == 0) {
      buffer.append(piece);
    } else {
      auto room = buffer.prepare(piece.size() + 3);
      std::copy(piece.begin(), piece.end(), room.begin());
      buffer.commit(piece.size());
    }
    while (auto line = buffer.take_line()) lines.push_back(std::move(*line));
  }
  LineResult rest = buffer.take_rest();
  if (!rest || *rest) lines.push_back(std::move(rest));
  FUZZ_CHECK(buffer.take_rest() == LineResult(std::nullopt));
  return lines;
}

void check_reply(const json& reply, const json& id, std::initializer_list<std::int64_t> codes) {
  FUZZ_CHECK(reply.is_object() && reply.size() == 3);
  FUZZ_CHECK(reply.value("jsonrpc", json()) == "2.0" && reply.value("id", json()) == id);
  const json error = reply.value("error", json());
  FUZZ_CHECK(error.is_object() && error.value("message", json()).is_string());
  const json code = error.value("code", json());
  FUZZ_CHECK(code.is_number_integer() &&
             std::ranges::find(codes, code.get<std::int64_t>()) != codes.end());
  halvane::fuzz::check_writes_back(reply);
}

void check_seat_params(const halvane::IncomingRequest& request) {
  const auto seat = halvane::seat_params_for(request.method, request.params);
  if (!seat) {
    check_reply(halvane::make_error_reply(request.id, seat.error()), request.id, {-32601, -32602});
    return;
  }
  FUZZ_CHECK(request.method == "tools/list" || request.method == "tools/call");
  FUZZ_CHECK(seat->is_object());
  if (request.method == "tools/list") {
    FUZZ_CHECK(seat->empty());
    return;
  }
  FUZZ_CHECK((*seat)["name"] == request.params["name"] && (*seat)["name"].is_string());
  FUZZ_CHECK(seat->size() == (request.params.contains("arguments") ? 2u : 1u));
}

void check_request(const halvane::IncomingRequest& request, std::optional<std::string>& agreed) {
  FUZZ_CHECK(!request.id.is_null());
  FUZZ_CHECK(halvane::parse_json(halvane::request_key(request.id)) == request.id);
  const halvane::Route route = halvane::choose_route(request.method, request.params, agreed);
  switch (route.kind) {
    case halvane::RouteKind::kReply:
      check_reply(halvane::make_error_reply(request.id, route.error), request.id,
                  {-32600, -32602, -32022});
      break;
    case halvane::RouteKind::kInitialize:
      agreed = halvane::choose_initialize_version(request.params);
      FUZZ_CHECK(std::ranges::find(halvane::mcp::kSupportedVersions, *agreed) !=
                     halvane::mcp::kSupportedVersions.end() &&
                 *agreed != halvane::mcp::kPerRequestVersion);
      break;
    case halvane::RouteKind::kForward:
      FUZZ_CHECK(route.agreed == agreed || !route.agreed);
      check_seat_params(request);
      break;
    case halvane::RouteKind::kPing:
    case halvane::RouteKind::kDiscover:
      break;
  }
}

void check_line(const std::string& line, std::optional<std::string>& agreed) {
  const auto message = halvane::read_incoming_message(line);
  if (const auto* framing = std::get_if<halvane::FramingError>(&message)) {
    const json id = framing->reply.value("id", json());
    check_reply(framing->reply, id, {-32700, -32600});
  } else if (const auto* request = std::get_if<halvane::IncomingRequest>(&message)) {
    check_request(*request, agreed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = halvane::fuzz::as_text(data, size);
  const auto whole = lines_of(input, std::max<std::size_t>(input.size(), 1));
  FUZZ_CHECK(lines_of(input, 7) == whole);
  FUZZ_CHECK(lines_of(input, 1) == whole);
  std::optional<std::string> agreed;
  for (const auto& line : whole) {
    if (!line) {
      FUZZ_CHECK(line.error() == halvane::kNotUtf8Message);
      continue;
    }
    FUZZ_CHECK(halvane::is_valid_utf8(**line) && (*line)->find('\n') == std::string::npos);
    check_line(**line, agreed);
  }
  return 0;
}
