/*
 * Checks that `parse_options` pairs each option name with the argument after it and that lookups
 * tell an empty value from an absent one.
 */
#include "app/parse_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane {
namespace {

constexpr std::string_view kTable[] = {"--seat", "--issuer", "--seat-cert"};

TEST(ParseOptionsTest, TakesPairsWithValuesAsTyped) {
  // The value of `--seat` is itself an option name. It must be taken as a value because of its
  // position, not read as the start of the next pair.
  const std::vector<std::string> args = {"--issuer",    "",             //
                                         "--seat",      "--seat-cert",  //
                                         "--seat-cert", "-"};
  auto parsed = parse_options(args, kTable);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->find("--seat"), "--seat-cert");
  EXPECT_EQ(parsed->find("--seat-cert"), "-");
  // An empty value is given for login's required options but not for
  // serve's addresses.
  EXPECT_EQ(parsed->find("--issuer"), "");
  EXPECT_EQ(parsed->find_non_empty("--issuer"), std::nullopt);
  EXPECT_EQ(parsed->find("--nope"), std::nullopt);

  // No arguments is a valid input, and every name in the table is then simply absent.
  auto none = parse_options({}, kTable);
  ASSERT_TRUE(none.has_value());
  for (std::string_view name : kTable) EXPECT_EQ(none->find(name), std::nullopt) << name;
}

}  // namespace
}  // namespace halvane
