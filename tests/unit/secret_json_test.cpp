/*
 * Compares the text from write_secret_json, byte for byte, with what write_json gives for the same
 * members.
 */
#include "base/secret_json.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

// The body must be the very text the program's JSON writer gives.
TEST(SecretJsonTest, MatchesWriteJson) {
  struct Case {
    const char* label;
    std::string_view value;
  };
  const Case cases[] = {
      {"plain", "secret"},
      {"quotes and backslash", "a\"b\\c"},
      {"control characters", std::string_view("\b\f\n\r\t\x01\x1f\0", 8)},
      {"delete and non-ascii kept", "\x7f\xc3\xa9\xf0\x9f\x94\x91"},
      {"slash kept", "a/b"},
      {"ill-formed utf-8",
       "a\xff"
       "b\xc3"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // nlohmann::json sorts its members by name, so email comes before password here. The call
    // below passes them the other way round and must still give the sorted text.
    nlohmann::json expected = {{"password", std::string(c.value)}, {"email", "x@y"}};
    EXPECT_EQ(write_secret_json({{"password", c.value}, {"email", "x@y"}}).view(),
              write_json(expected));
  }
  EXPECT_EQ(write_secret_json({}).view(), "{}");
}

}  // namespace
}  // namespace halvane
