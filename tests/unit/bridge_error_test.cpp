#include "base/bridge_error.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

TEST(BridgeErrorTest, ErrorObjectHasMembersInByteOrder) {
  auto error = BridgeError::make(1401, "shim", "not_signed_in",
                                 "Not signed in: run `halvane-mcp login` on this machine, then try again.");
  EXPECT_EQ(write_json(error.to_json()),
            R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"Not signed in: run `halvane-mcp login` on this machine, then try again."})");
}

TEST(BridgeErrorTest, NumbersAreAddedAmongTheWordsInByteOrder) {
  auto error = BridgeError::make(1429, "seat", "rate_limited", "m");
  error.add_number("retry_after", 60).add_number("http_status", 429);
  EXPECT_EQ(write_json(*error.data),
            R"({"error":"rate_limited","http_status":429,"retry_after":60,"source":"seat"})");
  error.add_number("retry_after", 7);
  EXPECT_EQ((*error.data)["retry_after"], 7);
}

TEST(BridgeErrorTest, PassThroughWithoutDataLeavesDataOut) {
  auto error = BridgeError::pass_through(-32602, "bad", std::nullopt);
  EXPECT_EQ(write_json(error.to_json()), R"({"code":-32602,"message":"bad"})");
  auto with_data = BridgeError::pass_through(-32040, "x", nlohmann::json::array({1, "é"}));
  EXPECT_EQ(write_json(with_data.to_json()), R"({"code":-32040,"data":[1,"é"],"message":"x"})");
  EXPECT_EQ(with_data.text(), "x");
}

TEST(BridgeErrorTest, MakeKeepsEmptyAndUnicodeTextAsGiven) {
  auto error = BridgeError::make(1503, "issuer", "", "ünïcode");
  EXPECT_EQ(write_json(error.to_json()),
            R"({"code":1503,"data":{"error":"","source":"issuer"},"message":"ünïcode"})");
}

}  // namespace
}  // namespace halvane
