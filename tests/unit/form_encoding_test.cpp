/*
 * Checks the form body that `encode_form` produces, first how single bytes are escaped and then
 * how several fields are joined.
 */
#include "base/form_encoding.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(FormEncodingTest, EncodesValuesTheWhatwgWay) {
  struct Case {
    const char* label;
    std::string_view value;
    const char* encoded;
  };
  // The NUL row gives its length explicitly, because a view made from the bare literal would end
  // at the first NUL and test an empty value instead.
  const Case cases[] = {
      {"kept characters", "AZaz09*-._", "v=AZaz09*-._"},
      {"space is plus", "a b", "v=a+b"},
      {"reserved bytes", "a+b&c=d/e:f~", "v=a%2Bb%26c%3Dd%2Fe%3Af%7E"},
      {"percent and plus", "%+", "v=%25%2B"},
      {"utf-8 bytes upper-case hex", "\xc3\xa9", "v=%C3%A9"},
      {"nul and control", std::string_view("\0\n", 2), "v=%00%0A"},
      {"empty", "", "v="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encode_form({{"v", c.value}}).view(), c.encoded);
  }
}

TEST(FormEncodingTest, JoinsFieldsInOrderAndEncodesNames) {
  EXPECT_EQ(encode_form({{"b", "2"}, {"a b", "1"}, {"c", ""}}).view(), "b=2&a+b=1&c=");
  EXPECT_EQ(encode_form({}).view(), "");
}

}  // namespace
}  // namespace halvane
