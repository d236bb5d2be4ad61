/*
 * Checks three rules of the HTTP layer: which headers may be sent, when a redirect may be
 * followed, and how a body grows under a limit. Each rule is a plain function called directly,
 * with no network. The first two run through tables whose rows carry the expected answer.
 */
#include "platform/http_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

TEST(HttpRulesTest, OnlyHeadersThatCannotSmuggleAnotherAreSent) {
  struct Case {
    HttpHeader header;
    bool safe;
  };
  // An empty value is allowed but an empty name is not. The NUL case gives its length, since a
  // plain literal would stop at "v".
  const Case cases[] = {
      {{"X-A", "value with spaces"}, true},
      {{"X-A", ""}, true},
      {{"", "v"}, false},
      {{"X-A:", "v"}, false},
      {{"X-A", "v\r\nX-B: w"}, false},
      {{"X-A", "v\nw"}, false},
      {{"X\nB", "v"}, false},
      {{"X-A", std::string("v\0w", 3)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.name + "=" + c.header.value);
    EXPECT_EQ(is_header_safe(c.header), c.safe);
  }
}

// One rule on both platforms: Authorization and DPoP never go to another origin.
TEST(HttpRulesTest, ARedirectLeavesTheOriginOnlyWithoutCredentials) {
  struct Case {
    const char* label;
    RedirectPolicy policy;
    const char* header;
    const char* to;
    bool follows;
  };
  // Every request starts from host a.test over https. Letter case in the host and the default port
  // 443 do not make another origin, while port 8443 does, and header names match in any case.
  const Case cases[] = {
      {"follow, nothing to keep", RedirectPolicy::kFollow, "X-A", "https://b.test/", true},
      {"follow, a bearer token", RedirectPolicy::kFollow, "Authorization", "https://b.test/",
       false},
      {"follow, a proof", RedirectPolicy::kFollow, "dpop", "https://b.test/", false},
      {"follow, a proof, same origin", RedirectPolicy::kFollow, "DPoP", "https://A.test:443/x",
       true},
      {"follow, a proof, another port", RedirectPolicy::kFollow, "DPoP", "https://a.test:8443/",
       false},
      {"same origin", RedirectPolicy::kSameOrigin, "X-A", "https://a.test/y", true},
      {"same origin, elsewhere", RedirectPolicy::kSameOrigin, "X-A", "https://b.test/", false},
      {"same origin, to http", RedirectPolicy::kSameOrigin, "X-A", "http://a.test/", false},
      {"same origin, unreadable", RedirectPolicy::kSameOrigin, "X-A", "https://[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest request{"POST", "https://a.test/x", {{c.header, "v"}}, std::nullopt, c.policy};
    EXPECT_EQ(may_redirect_to(request, url_origin(c.to)), c.follows);
  }
}

TEST(HttpRulesTest, ABodyGrowsUpToItsLimitAndNoFurther) {
  std::string body;
  EXPECT_TRUE(append_wiped(body, "abc", 8));
  EXPECT_TRUE(append_wiped(body, "defgh", 8));
  EXPECT_EQ(body, "abcdefgh");
  EXPECT_FALSE(append_wiped(body, "i", 8));
  EXPECT_EQ(body, "abcdefgh");
  // A std::string may hold more than 8 characters without allocating, so its built-in capacity is
  // the floor here.
  EXPECT_LE(body.capacity(), std::max<std::size_t>(8, std::string().capacity()));

  std::string announced;
  EXPECT_TRUE(append_wiped(announced, std::string(20, 'a'), 1000, 500));
  EXPECT_GE(announced.capacity(), 500u) << "the announced length is reserved at once";
  std::string lying;
  // 1u << 30 announces 1 GiB for 20 bytes under a limit of 100.
  EXPECT_TRUE(append_wiped(lying, std::string(20, 'a'), 100, 1u << 30));
  EXPECT_LE(lying.capacity(), 100u) << "never past the limit on the peer's word";
}

}  // namespace
}  // namespace halvane
