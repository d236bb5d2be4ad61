// The whole message loop of `serve` with the real router, on any input,
// against a seat that answers at once. Every line written is one JSON-RPC
// reply (id, "jsonrpc":"2.0", a result or an error with a known code); no
// request is answered twice, and when nothing is cancelled and no id is
// reused, every request and every framing error gets its one reply. A result
// holds what its revision requires: for a per-request request a
// "resultType", and for a complete tools/list or server/discover the caching
// hints; for the older revisions no "resultType", and an initialize result
// its version, capabilities and server description.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/failures.hpp"
#include "fuzz_support.hpp"
#include "platform/runtime.hpp"
#include "serve/bridge_router.hpp"
#include "serve/incoming_message.hpp"
#include "serve/line_buffer.hpp"
#include "serve/mcp_server.hpp"
#include "serve/seat_params.hpp"
#include "support/memory_diagnostic_sink.hpp"
#include "support/memory_output_sink.hpp"
#include "support/string_line_reader.hpp"

namespace {

using nlohmann::json;

asio::awaitable<std::expected<json, halvane::BridgeError>> answer_at_once(std::string method,
                                                                          json params) {
  if (method == "server/discover") co_return json{{"instructions", "Use the tools."}};
  // A seat that leaves out what the per-request revision requires.
  if (method == "tools/list") co_return json{{"tools", json::array()}};
  if (params.is_object() && params.value("name", json()) == "boom") {
    co_return std::unexpected(halvane::seat_rate_limited(std::nullopt));
  }
  co_return json{{"content", json::array()},
                 {"resultType", "complete"},
                 {"structuredContent", std::move(params)}};
}

// What the loop was given: the replies due, by the key of their id (a
// request's, or the one a framing error names), and whether any request was
// cancelled or any key came twice.
struct Asked {
  std::string method;
  bool per_request = false;
};

struct Expected {
  std::map<std::string, int> replies;
  std::map<std::string, Asked> asked;  // only the keys asked once
  bool cancels = false;
  bool reused_ids = false;
};

Expected expected_from(const std::string& input) {
  Expected expected;
  halvane::LineBuffer buffer;
  buffer.append(input);
  const auto take = [&](const halvane::LineResult& line) {
    const auto message = halvane::read_incoming_message(**line);
    std::optional<std::string> key;
    if (const auto* request = std::get_if<halvane::IncomingRequest>(&message)) {
      key = halvane::request_key(request->id);
      const json* meta = request->params.is_object() && request->params.contains("_meta")
                             ? &request->params["_meta"]
                             : nullptr;
      const bool per_request = meta != nullptr && meta->is_object() &&
                               meta->contains("io.modelcontextprotocol/protocolVersion");
      expected.asked[*key] = {request->method, per_request};
    } else if (const auto* framing = std::get_if<halvane::FramingError>(&message)) {
      key = halvane::request_key(framing->reply["id"]);
    } else if (std::holds_alternative<halvane::CancelNotification>(message)) {
      expected.cancels = true;
    }
    if (key && ++expected.replies[*key] > 1) expected.reused_ids = true;
  };
  while (auto line = buffer.take_line()) take(*line);
  if (auto rest = buffer.take_rest(); *rest) take(rest);
  std::erase_if(expected.asked,
                [&](const auto& entry) { return expected.replies[entry.first] > 1; });
  return expected;
}

bool known_code(std::int64_t code) {
  return code == -32700 || code == -32600 || code == -32601 || code == -32602 || code == -32022 ||
         code == 1429;
}

void check_result(const json& result, const Asked& asked) {
  FUZZ_CHECK(result.is_object());
  const auto type = result.find("resultType");
  if (!asked.per_request) {
    FUZZ_CHECK(type == result.end());
    if (asked.method == "initialize") {
      FUZZ_CHECK(result.value("protocolVersion", json()).is_string());
      FUZZ_CHECK(result.value("capabilities", json()).is_object());
      const json info = result.value("serverInfo", json());
      FUZZ_CHECK(info.is_object() && info.value("name", json()).is_string() &&
                 info.value("version", json()).is_string());
    }
    return;
  }
  FUZZ_CHECK(type != result.end() && type->is_string());
  if ((asked.method == "tools/list" || asked.method == "server/discover") && *type == "complete") {
    const json scope = result.value("cacheScope", json());
    FUZZ_CHECK(scope == "private" || scope == "public");
    const json ttl = result.value("ttlMs", json());
    FUZZ_CHECK(ttl.is_number_integer() && ttl.get<std::int64_t>() >= 0);
  }
}

// The reply's key, after checking its shape.
std::string check_reply(std::string_view line, const Expected& expected) {
  const auto reply = halvane::parse_json(line);
  FUZZ_CHECK(reply && reply->is_object() && reply->size() == 3);
  FUZZ_CHECK(reply->value("jsonrpc", json()) == "2.0" && reply->contains("id"));
  FUZZ_CHECK(reply->contains("result") != reply->contains("error"));
  if (const auto error = reply->find("error"); error != reply->end()) {
    FUZZ_CHECK(error->is_object());
    const json code = error->value("code", json());
    FUZZ_CHECK(code.is_number_integer() && known_code(code.get<std::int64_t>()));
    FUZZ_CHECK(error->value("message", json()).is_string());
  }
  std::string key = halvane::request_key(reply->at("id"));
  if (const auto result = reply->find("result"); result != reply->end()) {
    if (const auto asked = expected.asked.find(key); asked != expected.asked.end()) {
      check_result(*result, asked->second);
    }
  }
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A line that is not UTF-8 ends the process, which a fuzzer cannot outlive;
  // that path has tests of its own.
  const std::string input = halvane::utf8_lossy(halvane::fuzz::as_text(data, size));
  static halvane::Runtime runtime;
  halvane::test::StringLineReader reader(input);
  const auto sink = std::make_shared<halvane::test::MemoryOutputSink>();
  halvane::test::MemoryDiagnosticSink diagnostics;
  halvane::BridgeRouter router(answer_at_once, diagnostics);
  const auto outcome = runtime.run(halvane::run_mcp_server(reader, sink, router, runtime));
  FUZZ_CHECK(outcome.has_value());

  const Expected expected = expected_from(input);
  std::map<std::string, int> replies;
  for (const auto& line : sink->lines()) {
    const std::string key = check_reply(line, expected);
    const auto due = expected.replies.find(key);
    FUZZ_CHECK(due != expected.replies.end() && ++replies[key] <= due->second);
  }
  if (!expected.cancels && !expected.reused_ids) FUZZ_CHECK(replies == expected.replies);
  return 0;
}
