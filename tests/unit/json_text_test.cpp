/*
 * Covers the text layer around JSON: parsing and writing it, validating and trimming UTF-8, and
 * making foreign text printable. The helpers treat bad bytes differently: is_valid_utf8 refuses
 * them, while utf8_lossy and escape_control_characters put U+FFFD in their place. Inputs are
 * spelled as raw bytes wherever the exact encoding matters.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(JsonTextTest, WritesCompactSortedUnescapedAndKeepsNumberForms) {
  // 1e2 is read as floating point and so written as 100.0, while 18446744073709551615, the largest
  // unsigned 64-bit value, has to stay an integer to keep all its digits.
  auto v = parse_json(R"( {"b":1e2,"a":{"z":-7,"é":"ü"},"c":18446744073709551615} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_json(*v), R"({"a":{"z":-7,"é":"ü"},"b":100.0,"c":18446744073709551615})");
}

TEST(JsonTextTest, RefusesTrailingTextAndDeepNesting) {
  struct Case {
    const char* label;
    // A std::string built with an explicit length can carry NUL bytes, at which a plain literal
    // would be cut.
    std::string text;
    bool ok;
  };
  // Nesting is allowed up to 128 levels and refused at 129. In the row with brackets in strings,
  // the escaped quote keeps the string open, so the 200 braces after it must not count either.
  const Case cases[] = {
      {"two objects", "{}{}", false},
      {"trailing word", "{} x", false},
      {"trailing white space", "{} \t\r\n", true},
      {"128 levels", std::string(128, '[') + std::string(128, ']'), true},
      {"129 levels", std::string(129, '[') + std::string(129, ']'), false},
      {"brackets in strings do not count",
       "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]", true},
      {"empty", "", false},
      {"byte-order mark before the value", "\xEF\xBB\xBF{}", false},
      // The parser stops at a NUL byte as if the text ended there.
      {"NUL byte after the value", std::string("{}\0", 3), false},
      {"text hidden behind a NUL byte", std::string("6\0\xFF{", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok);
  }
}

TEST(JsonTextTest, Utf8ValidationAndTrimming) {
  EXPECT_TRUE(is_valid_utf8("plain é 𝄞"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  // Trimming works on whole characters, not bytes: U+3000 goes at the front, U+0085 and U+2028 at
  // the back.
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 \t{}\xC2\x85\xE2\x80\xA8"), "{}");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B{}"),
            "\xE2\x80\x8B{}");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode_space(" \r "), "");
}

TEST(JsonTextTest, ControlCharactersFromPeersAreShownEscaped) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text and non-ASCII kept", "gold only, é 𝄞", "gold only, é 𝄞"},
      {"a forged line of ours", "x\nhalvane-mcp: ok", "x\\nhalvane-mcp: ok"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 next line and CSI",
       "a\xC2\x85"
       "b\xC2\x9B",
       "a\\u0085b\\u009b"},
      {"ill-formed byte",
       "a\x9B"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(escape_control_characters(c.in), c.out);
  }
}

// One U+FFFD per maximal ill-formed subpart, as browsers decode.
TEST(JsonTextTest, LossyDecodingReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  // E2 82 is a valid start, so before "z" it yields one replacement. In E2 82 80 80 the first
  // three bytes form a character and only the last is replaced. A0 can never follow ED, so each
  // byte of the surrogate is replaced by itself.
  const Case cases[] = {
      {"lone bad byte", "a\xFFz", "a" + r + "z"},
      {"two lone continuation bytes", "\x80\x80", r + r},
      {"truncated three-byte sequence", "\xE2\x82z", r + "z"},
      {"truncated then continuation", "\xE2\x82\x80\x80", "\xE2\x82\x80" + r},
      {"overlong lead", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated four-byte at end", "\xF0\x9F\x98", r},
      {"well-formed kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace halvane
