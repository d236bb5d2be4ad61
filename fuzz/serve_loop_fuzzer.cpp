// The whole message loop of `serve` with the real router, on any input,
// against a seat that answers at once. Every line written is one JSON-RPC
// reply (id, "jsonrpc":"2.0", a result or an error with a known code); no
// request is answered twice, and when nothing is cancelled and no id is
// reused, every request and every framing error gets its one reply.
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
struct Expected {
  std::map<std::string, int> replies;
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
    } else if (const auto* framing = std::get_if<halvane::FramingError>(&message)) {
      key = halvane::request_key(framing->reply["id"]);
    } else if (std::holds_alternative<halvane::CancelNotification>(message)) {
      expected.cancels = true;
    }
    if (key && ++expected.replies[*key] > 1) expected.reused_ids = true;
  };
  while (auto line = buffer.take_line()) take(*line);
  if (auto rest = buffer.take_rest(); *rest) take(rest);
  return expected;
}

bool known_code(std::int64_t code) {
  return code == -32700 || code == -32600 || code == -32601 || code == -32602 || code == -32022 ||
         code == 1429;
}

// The reply's key, after checking its shape.
std::string check_reply(std::string_view line) {
  const auto reply = halvane::parse_json(line);
  FUZZ_CHECK(reply && reply->is_object() && reply->size() == 3);
  FUZZ_CHECK(reply->value("jsonrpc", json()) == "2.0" && reply->contains("id"));
  FUZZ_CHECK(reply->contains("result") != reply->contains("error"));
  if (const auto error = reply->find("error"); error != reply->end()) {
    FUZZ_CHECK(error->is_object());
    const json code = error->value("code", json());
    FUZZ_CHECK(code.is_number_integer() && known_code(code.get<std::int64_t>()));
  }
  return halvane::request_key(reply->at("id"));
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
    const std::string key = check_reply(line);
    const auto due = expected.replies.find(key);
    FUZZ_CHECK(due != expected.replies.end() && ++replies[key] <= due->second);
  }
  if (!expected.cancels && !expected.reused_ids) FUZZ_CHECK(replies == expected.replies);
  return 0;
}
