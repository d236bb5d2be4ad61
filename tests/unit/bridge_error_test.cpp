/*
 * Pins the exact JSON text of errors sent to the agent, for those built by make from a code, a
 * source and a word, and for those that pass_through carries on with their own code and data.
 * Whole strings are compared, so a change in member order, spelling or escaping fails here.
 */
#include "base/bridge_error.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

TEST(BridgeErrorTest, ErrorObjectHasMembersInByteOrder) {
  auto error =
      BridgeError::make(FailureCode::kSignInNeeded, FailureSource::kShim, "not_signed_in",
                        "Not signed in: run `halvane-mcp login` on this machine, then try again.");
  EXPECT_EQ(
      write_json(error.to_json()),
      R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"Not signed in: run `halvane-mcp login` on this machine, then try again."})");
}

TEST(BridgeErrorTest, CodesAndSourcesAreSpelledAsTheAgentReadsThem) {
  struct Case {
    FailureCode code;
    FailureSource source;
    const char* text;
  };
  const Case cases[] = {
      {FailureCode::kSignInNeeded, FailureSource::kShim,
       R"({"code":1401,"data":{"error":"w","source":"shim"},"message":"m"})"},
      {FailureCode::kRefused, FailureSource::kSeat,
       R"({"code":1403,"data":{"error":"w","source":"seat"},"message":"m"})"},
      {FailureCode::kQuota, FailureSource::kIssuer,
       R"({"code":1429,"data":{"error":"w","source":"issuer"},"message":"m"})"},
      {FailureCode::kUnavailable, FailureSource::kSignIn,
       R"({"code":1503,"data":{"error":"w","source":"sign-in"},"message":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The word and the message stay the same throughout, so two rows can differ only in their code
    // and source.
    EXPECT_EQ(write_json(BridgeError::make(c.code, c.source, "w", "m").to_json()), c.text);
  }
}

TEST(BridgeErrorTest, NumbersAreAddedAmongTheWordsInByteOrder) {
  auto error = BridgeError::make(FailureCode::kQuota, FailureSource::kSeat, "rate_limited", "m");
  // Added with retry_after first, the reverse of byte order, so the text below shows that sorting
  // places them and not the order of the calls.
  error.add_retry_after(60).add_http_status(429);
  EXPECT_EQ(write_json(*error.data),
            R"({"error":"rate_limited","http_status":429,"retry_after":60,"source":"seat"})");
  // A second call replaces the number, 60 by 7, and does not keep the first.
  error.add_retry_after(7);
  EXPECT_EQ((*error.data)["retry_after"], 7);
}

TEST(BridgeErrorTest, PassThroughWithoutDataLeavesDataOut) {
  // No data means no "data" member at all, rather than "data":null.
  auto error = BridgeError::pass_through(-32602, "bad", std::nullopt);
  EXPECT_EQ(write_json(error.to_json()), R"({"code":-32602,"message":"bad"})");
  auto with_data = BridgeError::pass_through(-32040, "x", nlohmann::json::array({1, "é"}));
  EXPECT_EQ(write_json(with_data.to_json()), R"({"code":-32040,"data":[1,"é"],"message":"x"})");
  EXPECT_EQ(with_data.text(), "x");
  // A seat's data that is not an object takes no numbers.
  with_data.add_http_status(500);
  EXPECT_EQ(write_json(*with_data.data), R"([1,"é"])");
}

TEST(BridgeErrorTest, MakeKeepsEmptyAndUnicodeTextAsGiven) {
  auto error = BridgeError::make(FailureCode::kUnavailable, FailureSource::kIssuer, "", "ünïcode");
  EXPECT_EQ(write_json(error.to_json()),
            R"({"code":1503,"data":{"error":"","source":"issuer"},"message":"ünïcode"})");
}

}  // namespace
}  // namespace halvane
