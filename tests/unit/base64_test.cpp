/*
 * Checks encoding and decoding in the standard and URL-safe Base64 alphabets against fixed texts.
 * One test encodes; the other runs a table in which nullopt means that the text must be refused.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

std::string text_of(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

TEST(Base64Test, EncodesBothAlphabets) {
  EXPECT_EQ(base64_encode(as_bytes("")), "");
  EXPECT_EQ(base64_encode(as_bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(as_bytes("foo")), "Zm9v");
  // The bits 11111011 11111111 split into 62, 63 and 60, so this input reaches the two characters
  // in which the alphabets differ: + and / against - and _.
  EXPECT_EQ(base64_encode(as_bytes("\xfb\xff")), "+/8=");
  EXPECT_EQ(base64url_encode(as_bytes("\xfb\xff")), "-_8");
}

TEST(Base64Test, DecodingIsStrict) {
  struct Case {
    const char* label;
    const char* text;
    bool url;
    std::optional<std::string> decoded;
  };
  // Zg== holds f; Zh== differs from it only in bits that belong to no byte, so it must be refused
  // rather than read as f too.
  const Case cases[] = {
      {"padded standard", "Zm8=", false, "fo"},
      {"two pad", "Zg==", false, "f"},
      {"standard without padding", "Zm8", false, std::nullopt},
      {"too much padding", "Zg===", false, std::nullopt},
      {"padding inside", "Zg==Zg==", false, std::nullopt},
      {"non-zero final bits", "Zh==", false, std::nullopt},
      {"url alphabet in standard", "-_8=", false, std::nullopt},
      {"url unpadded", "-_8", true, "\xfb\xff"},
      {"url with padding", "Zm8=", true, std::nullopt},
      {"url impossible length", "Zm9vZ", true, std::nullopt},
      {"url non-zero final bits", "Zh", true, std::nullopt},
      {"standard alphabet in url", "+/8", true, std::nullopt},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    // Has to end the test on a mismatch, because the lines below read c.decoded whenever got holds
    // a value.
    ASSERT_EQ(got.has_value(), c.decoded.has_value());
    if (got) {
      EXPECT_EQ(text_of(*got), *c.decoded);
    }
  }
}

}  // namespace
}  // namespace halvane
