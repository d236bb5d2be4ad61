/*
 * Compares JSON-RPC replies with their exact serialized text. Each row builds a reply through
 * make_result_reply or make_error_reply, and write_json then turns it into the string compared.
 * Members come out sorted at each depth, so inserting "b" before "a" still prints "a" first.
 */
#include "serve/json_rpc.hpp"

#include <gtest/gtest.h>

#include "base/failures.hpp"
#include "base/json_text.hpp"

namespace halvane {
namespace {

TEST(JsonRpcTest, RepliesHaveTheirMembersInByteOrder) {
  struct Case {
    const char* label;
    nlohmann::json reply;
    const char* text;
  };
  // The id keeps its JSON type: "7" stays a string, 3 a number and nullptr becomes null. Passing
  // {} as the data of pass_through leaves the "data" member out altogether.
  const Case cases[] = {
      {"result", make_result_reply("7", {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}),
       R"({"id":"7","jsonrpc":"2.0","result":{"a":{"c":2,"d":1},"b":1}})"},
      {"error without data", make_error_reply(nullptr, RpcError::parse_error()),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"error with data", make_error_reply(3, RpcError::unsupported_version("2025-06-18")),
       R"({"error":{"code":-32022,"data":{"requested":"2025-06-18","supported":["2026-07-28","2024-11-05","2025-03-26","2025-06-18","2025-11-25"]},"message":"Unsupported protocol version"},"id":3,"jsonrpc":"2.0"})"},
      {"bridge error", make_error_reply(4, RpcError::from(seat_unreachable("Ünavailable"))),
       R"({"error":{"code":1503,"data":{"error":"seat_unreachable","source":"shim"},"message":"The seat could not be reached: Ünavailable"},"id":4,"jsonrpc":"2.0"})"},
      {"seat error without data",
       make_error_reply(5, RpcError::from(BridgeError::pass_through(-1, "no", {}))),
       R"({"error":{"code":-1,"message":"no"},"id":5,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(write_json(c.reply), c.text);
  }
}

}  // namespace
}  // namespace halvane
