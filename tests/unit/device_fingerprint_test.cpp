/*
 * Checks that a new device fingerprint is random lowercase hex and that its short form for display
 * is cut correctly. show_fingerprint takes up to 16 bytes, in pieces of four joined by dashes. It
 * must also cope with input that is short, empty or not valid UTF-8.
 */
#include "device/device_fingerprint.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace halvane {
namespace {

TEST(DeviceFingerprintTest, NewFingerprintIsFreshLowercaseHexWithAShortForm) {
  const auto first = make_device_fingerprint();
  const auto second = make_device_fingerprint();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
  EXPECT_NE(*first, *second);
  const std::string shown = show_fingerprint(*first);
  EXPECT_EQ(shown, first->substr(0, 4) + "-" + first->substr(4, 4) + "-" + first->substr(8, 4) +
                       "-" + first->substr(12, 4));
  // Four pieces of four characters and three dashes make 19.
  EXPECT_EQ(shown.size(), 19u);
}

TEST(DeviceFingerprintTest, ShortForm) {
  struct Case {
    const char* label;
    std::string_view fingerprint;
    std::string_view shown;
  };
  // Pieces are counted in bytes, not characters, and a byte that is not valid UTF-8 within its
  // piece is shown as EF BF BD, the replacement character. The literals are split after some
  // escapes because a following hex digit such as d would be read as part of the \x escape.
  const Case cases[] = {
      {"stored", "0f3a9c21b7e45d06aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "0f3a-9c21-b7e4-5d06"},
      {"empty", "", ""},
      {"short", "abc", "abc"},
      {"one past a piece", "abcde", "abcd-e"},
      {"exactly 16", "0123456789abcdef", "0123-4567-89ab-cdef"},
      {"bad byte",
       "ab\xFF"
       "d0000",
       "ab\xEF\xBF\xBD"
       "d-0000"},
      // A character cut at a piece edge is judged piece by piece.
      {"split character",
       "abc\xC3\xA9"
       "def",
       "abc\xEF\xBF\xBD-\xEF\xBF\xBD"
       "def"},
      {"whole character in a piece",
       "ab\xC3\xA9"
       "cdef",
       "ab\xC3\xA9-cdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(show_fingerprint(c.fingerprint), c.shown);
  }
}

}  // namespace
}  // namespace halvane
