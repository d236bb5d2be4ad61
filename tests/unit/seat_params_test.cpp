/*
 * Table-driven tests that pin the JSON going to a seat and coming back from it. Requests are cut
 * down to what their method may carry or turned into a JSON-RPC error; results are edited in place
 * to suit the agreed protocol version, with nullopt selecting the per-request rules. Outcomes are
 * compared as serialized text, so member names, value types and sorted order all count. The last
 * test covers the text key made from a request id.
 */
#include "serve/seat_params.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

using nlohmann::json;

TEST(SeatParamsTest, BuildsWhatTheSeatGets) {
  struct Case {
    const char* label;
    const char* method;
    // nlohmann reads a list of pairs that start with strings as an object, so {{"name", 5}} is
    // {"name":5}.
    json params;
    std::string expected;  // params, or the error object
    bool ok;
  };
  // Absent arguments stay absent, while an explicit null is passed on as null. A default json() is
  // null, not an object, and gets the same -32602 as a name of the wrong type.
  const Case cases[] = {
      {"list drops a cursor", "tools/list", {{"cursor", "abc"}}, "{}", true},
      {"call keeps only name and arguments",
       "tools/call",
       {{"name", "search"}, {"arguments", {{"q", 1}}}, {"_meta", {{"progressToken", 3}}}},
       R"({"arguments":{"q":1},"name":"search"})",
       true},
      {"call without arguments", "tools/call", {{"name", "search"}}, R"({"name":"search"})", true},
      {"call with null arguments",
       "tools/call",
       {{"name", "search"}, {"arguments", nullptr}},
       R"({"arguments":null,"name":"search"})",
       true},
      {"name not a string",
       "tools/call",
       {{"name", 5}},
       R"({"code":-32602,"message":"Invalid params: no tool name"})",
       false},
      {"no params", "tools/call", json(),
       R"({"code":-32602,"message":"Invalid params: no tool name"})", false},
      {"other method", "ping", json::object(), R"({"code":-32601,"message":"Method not found"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = seat_params_for(c.method, c.params);
    // Has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(write_json(c.ok ? *got : got.error().to_json()), c.expected);
  }
}

TEST(SeatParamsTest, ShapesResultsForTheAgreedVersion) {
  const json seat = json::parse(
      R"({"structuredContent":{"a":1},"resultType":"complete","content":[{"type":"text","text":"x"}]})");
  struct Case {
    const char* label;
    std::optional<std::string> agreed;
    const char* expected;
  };
  const Case cases[] = {
      {"2025-03-26", "2025-03-26", R"({"content":[{"text":"x","type":"text"}]})"},
      {"2024-11-05", "2024-11-05", R"({"content":[{"text":"x","type":"text"}]})"},
      {"2025-06-18", "2025-06-18",
       R"({"content":[{"text":"x","type":"text"}],"structuredContent":{"a":1}})"},
      {"2025-11-25", "2025-11-25",
       R"({"content":[{"text":"x","type":"text"}],"structuredContent":{"a":1}})"},
      {"per-request", std::nullopt,
       R"({"content":[{"text":"x","type":"text"}],"resultType":"complete","structuredContent":{"a":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // shape_result changes its argument, so each case needs a fresh copy; otherwise
    // structuredContent, dropped for 2025-03-26, would be missing in the 2025-06-18 case.
    json result = seat;
    shape_result(result, "tools/call", c.agreed);
    EXPECT_EQ(write_json(result), c.expected);
  }
}

// A per-request reply must carry what its revision requires even when the
// seat left it out; what the seat did set is never changed.
TEST(SeatParamsTest, PerRequestResultsGainTheMembersTheirRevisionRequires) {
  struct Case {
    const char* label;
    const char* method;
    const char* seat;
    const char* expected;
  };
  // Members are filled in one by one: ttlMs 5 is kept while cacheScope and resultType are added
  // beside it. The tools/call cases gain no cache hints, and neither does a list whose resultType
  // is input_required.
  const Case cases[] = {
      {"call without resultType", "tools/call", R"({"content":[]})",
       R"({"content":[],"resultType":"complete"})"},
      {"call with its own resultType", "tools/call",
       R"({"content":[],"resultType":"input_required"})",
       R"({"content":[],"resultType":"input_required"})"},
      {"list without anything", "tools/list", R"({"tools":[]})",
       R"({"cacheScope":"private","resultType":"complete","tools":[],"ttlMs":0})"},
      {"list with its own hints", "tools/list",
       R"({"cacheScope":"public","resultType":"complete","tools":[],"ttlMs":60000})",
       R"({"cacheScope":"public","resultType":"complete","tools":[],"ttlMs":60000})"},
      {"list with half the hints", "tools/list", R"({"tools":[],"ttlMs":5})",
       R"({"cacheScope":"private","resultType":"complete","tools":[],"ttlMs":5})"},
      {"list that is not complete gets no hints", "tools/list",
       R"({"resultType":"input_required"})", R"({"resultType":"input_required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json result = json::parse(c.seat);
    shape_result(result, c.method, std::nullopt);
    EXPECT_EQ(write_json(result), c.expected);
  }
  // The older versions' shaping is untouched: no member is added for them.
  json older = json::parse(R"({"tools":[]})");
  shape_result(older, "tools/list", "2025-11-25");
  EXPECT_EQ(write_json(older), R"({"tools":[]})");
}

// JSON-RPC ids 7 and "7" are different, and the quotes kept in the key hold them apart. Object
// members come out sorted, so their order in the incoming text does not matter.
TEST(SeatParamsTest, RequestKeysKeepTheIdsType) {
  EXPECT_EQ(request_key(json(7)), "7");
  EXPECT_EQ(request_key(json("7")), "\"7\"");
  EXPECT_NE(request_key(json(7)), request_key(json("7")));
  EXPECT_EQ(request_key(json::parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace halvane
