/*
 * Checks that 64-bit unsigned addition stops at the largest value instead of wrapping round.
 */
#include "base/saturating_add.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(SaturatingAddTest, StopsAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    std::uint64_t a, b, sum;
  };
  // The cases sit on both sides of the edge: kMax - 1 plus 1 still fits, while kMax plus 1 would
  // wrap to 0.
  const Case cases[] = {
      {"fits", 1000, 300, 1300},          {"exactly the largest", kMax - 1, 1, kMax},
      {"one past", kMax, 1, kMax},        {"a huge lifetime", 1000, kMax, kMax},
      {"both largest", kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
  }
}

}  // namespace
}  // namespace halvane
