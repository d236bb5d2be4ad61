/*
 * Checks the one-line description made from a token's claims and the time, with a table of tokens
 * that are either described or refused. Each row gives a token, a time in seconds and the expected
 * line, where none means refused. No row has a real signature: the description rests on the
 * payload alone.
 */
#include "tokens/token_claims.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace halvane {
namespace {

// The first and last parts are the same for every payload, so only the middle one decides the
// outcome.
std::string token_with(std::string_view payload_json) {
  return "eyJhbGciOiJFUzI1NiJ9." + base64url_encode(as_bytes(payload_json)) + ".c2ln";
}

TEST(TokenClaimsTest, DescribesOrRefuses) {
  const std::string good = R"({"exp":1100,"morquil":{"plan":"team","tier":"gold"}})";
  // The same claims as a bare part, for the rows that vary the number of parts around it.
  const std::string good_part = base64url_encode(as_bytes(good));
  struct Case {
    const char* label;
    std::string token;
    std::uint64_t now;
    std::optional<std::string> line;
  };
  // The time left is exp minus now, held at 0 once exp has passed: 1100 - 1000 gives 100, while
  // 1100 - 5000 must not wrap round to a huge unsigned number. The largest exp is 2^64 - 1, so a
  // signed or floating-point reading would lose the 5 seconds that remain. In the padded row the
  // added space makes 53 bytes, which leaves one "=" at the end; the JSON is still valid, so only
  // the encoding can be the reason to refuse it.
  const Case cases[] = {
      {"100 s before exp", token_with(good), 1000,
       "plan team, tier gold, good for 100 more seconds"},
      {"at exp", token_with(good), 1100, "plan team, tier gold, good for 0 more seconds"},
      {"after exp", token_with(good), 5000, "plan team, tier gold, good for 0 more seconds"},
      {"two parts only", "h." + good_part, 1000, "plan team, tier gold, good for 100 more seconds"},
      {"more than three parts", "h." + good_part + ".s.x", 1000,
       "plan team, tier gold, good for 100 more seconds"},
      {"no dot", good_part, 1000, std::nullopt},
      {"padded payload", "h." + base64_encode(as_bytes(good + " ")) + ".s", 1000, std::nullopt},
      {"standard alphabet", "h.+/8.s", 1000, std::nullopt},
      {"not json", token_with("{nope"), 1000, std::nullopt},
      {"not an object", token_with("[1]"), 1000, std::nullopt},
      {"plan at top level", token_with(R"({"exp":1100,"plan":"team","tier":"gold"})"), 1000,
       std::nullopt},
      {"morquil not object", token_with(R"({"exp":1100,"morquil":"team"})"), 1000, std::nullopt},
      {"tier not text", token_with(R"({"exp":1100,"morquil":{"plan":"team","tier":3}})"), 1000,
       std::nullopt},
      {"exp fraction though whole",
       token_with(R"({"exp":1100.0,"morquil":{"plan":"a","tier":"b"}})"), 1000, std::nullopt},
      {"exp negative", token_with(R"({"exp":-1,"morquil":{"plan":"a","tier":"b"}})"), 0,
       std::nullopt},
      {"exp missing", token_with(R"({"morquil":{"plan":"a","tier":"b"}})"), 0, std::nullopt},
      {"exp largest",
       token_with(R"({"exp":18446744073709551615,"morquil":{"plan":"a","tier":"b"}})"),
       18446744073709551610u, "plan a, tier b, good for 5 more seconds"},
      {"comma and space shown as is",
       token_with(R"({"exp":10,"morquil":{"plan":"pro, yearly","tier":"\"x\""}})"), 0,
       "plan pro, yearly, tier \"x\", good for 10 more seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe_token_claims(c.token, c.now), c.line);
  }
}

}  // namespace
}  // namespace halvane
