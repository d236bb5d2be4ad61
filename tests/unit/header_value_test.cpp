/*
 * Checks two helpers for header values, one deciding whether a value can be shown as text and one
 * reading a Retry-After wait in seconds. Both are called directly with plain strings, without any
 * HTTP message around them.
 */
#include "base/header_value.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(HeaderValueTest, ReadableAsTextIsPrintableAsciiAndTabs) {
  struct Case {
    const char* label;
    std::string_view value;
    bool readable;
  };
  const Case cases[] = {
      {"empty", "", true},          {"space to tilde", " !~", true},
      {"tab", "a\tb", true},        {"control byte", "a\x01", false},
      {"line feed", "a\nb", false}, {"NUL", std::string_view("a\0b", 3), false},
      {"DEL", "\x7F", false},       {"byte above 0x7e", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(readable_as_text(c.value), c.readable);
  }
}

TEST(HeaderValueTest, RetryAfterIsDeltaSecondsOnly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> seconds;
  };
  // One leading plus sign, leading zeros and surrounding blanks are accepted. 18446744073709551615
  // is the largest 64-bit value and still reads; one more gives no value rather than wrapping or
  // being capped. The HTTP date form gives no value either.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {" \t12 ", 12},
      {" \t12\t ", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"7.5", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"++7", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"7\x80", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.seconds);
  }
}

}  // namespace
}  // namespace halvane
