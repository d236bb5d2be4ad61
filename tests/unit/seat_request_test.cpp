#include "seat/seat_request.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

using nlohmann::json;

constexpr std::string_view kMeta =
    R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"halvane-mcp","version":"0.1.0"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

json parse(std::string_view text) {
  return *parse_json(text);
}

TEST(SeatRequestTest, BodyIsOrderedAndReplacesTheAgentsMeta) {
  const auto prepared = prepare_seat_request(
      7, "tools/call",
      parse(R"({"name":"search","arguments":{"q":"é"},"_meta":{"progressToken":1},"Z":0})"));
  EXPECT_EQ(prepared.id, 7u);
  // "Z" sorts before "_meta" and "_meta" before "arguments": byte order.
  EXPECT_EQ(prepared.body,
            std::string(R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"Z":0,)") +
                std::string(kMeta) + R"(,"arguments":{"q":"é"},"name":"search"}})");
}

TEST(SeatRequestTest, ParamsThatAreNotAnObjectBecomeOnlyTheMeta) {
  struct Case {
    const char* label;
    std::optional<json> params;
  };
  const Case cases[] = {
      {"absent", std::nullopt},
      {"null", json(nullptr)},
      {"array", parse(R"([{"name":"x"}])")},
      {"string", json("name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto prepared = prepare_seat_request(1, "tools/list", c.params);
    EXPECT_EQ(prepared.body,
              std::string(R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{)") +
                  std::string(kMeta) + "}}");
    EXPECT_EQ(prepared.headers.size(), 3u) << "no target, no Mcp-Name";
  }
}

TEST(SeatRequestTest, HeadersComeInOrderWithTheTargetLast) {
  const auto prepared = prepare_seat_request(2, "tools/call", parse(R"({"name":"search"})"));
  ASSERT_EQ(prepared.headers.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", "2026-07-28"},
      {"Mcp-Method", "tools/call"},
      {"Mcp-Name", "search"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(prepared.headers[i].name, expected[i].first);
    EXPECT_EQ(prepared.headers[i].value, expected[i].second);
  }
}

TEST(SeatRequestTest, TargetIsTheStringNameElseTheStringUri) {
  struct Case {
    const char* label;
    const char* params;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"name wins over uri", R"({"name":"a","uri":"file:///b"})", "a"},
      {"uri when name is not a string", R"({"name":5,"uri":"file:///b"})", "file:///b"},
      {"uri alone", R"({"uri":"ui://x"})", "ui://x"},
      {"neither is a string", R"({"name":null,"uri":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto prepared = prepare_seat_request(1, "resources/read", parse(c.params));
    std::optional<std::string> got;
    for (const auto& h : prepared.headers) {
      if (h.name == "Mcp-Name") got = h.value;
    }
    EXPECT_EQ(got, c.name);
  }
}

TEST(SeatRequestTest, McpNameIsEncodedUnlessPlainPrintableAscii) {
  struct Case {
    const char* label;
    std::string target;
    std::string value;
  };
  const Case cases[] = {
      {"plain", "search", "search"},
      {"inner spaces and symbols", "a b=?c", "a b=?c"},
      {"non-ASCII", "café", "=?base64?Y2Fmw6k=?="},
      {"leading space", " x", "=?base64?IHg=?="},
      {"trailing space", "x ", "=?base64?eCA=?="},
      {"tab", "a\tb", "=?base64?YQli?="},
      {"empty", "",
       "=?base64?"
       "?="},  // split: "??=" would read as a trigraph
      {"already encoded", "=?base64?eA==?=", "=?base64?PT9iYXNlNjQ/ZUE9PT89?="},
      {"shortest encoded look-alike", "=?base64?=", "=?base64?PT9iYXNlNjQ/PQ==?="},
      {"prefix without the closing mark", "=?base64?", "=?base64?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mcp_name_value(c.target), c.value);
  }
}

}  // namespace
}  // namespace halvane
