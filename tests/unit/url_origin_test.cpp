#include "platform/url_origin.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace halvane {
namespace {

std::string shown(const std::optional<UrlOrigin>& origin) {
  return origin ? origin->scheme + " " + origin->host + " " + origin->port : "none";
}

// One table for both platforms: libcurl's parser here, our own under
// Windows, and a redirect is kept to its origin by what they give.
TEST(UrlOriginTest, TheOriginOfAnAbsoluteAddress) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://a.test/x", "https a.test 443"},
      {"HTTPS://A.Test/X", "https a.test 443"},
      {"https://a.test:443/", "https a.test 443"},
      {"https://a.test:8443", "https a.test 8443"},
      {"http://a.test/", "http a.test 80"},
      {"https://a.test?q#f", "https a.test 443"},
      {"https://user:secret@a.test/", "https a.test 443"},
      {"https://b.test@a.test/", "https a.test 443"},
      {"https://[::1]/", "https [::1] 443"},
      {"https://[::1]:8443/x", "https [::1] 8443"},
      {"https://[::FFFF:127.0.0.1]/", "https [::ffff:127.0.0.1] 443"},
      {"https://[::1", "none"},
      {"https://a.test:/", "https a.test 443"},
      {"https://a.test:00443/", "https a.test 443"},
      {"https://a.test:65536/", "none"},
      {"https://a.test:44x/", "none"},
      {"https://a.test\\@b.test/", "https b.test 443"},
      {"https://a.test%2F@b.test/", "https b.test 443"},
      {"https://user:p%40ss@a.test/", "https a.test 443"},
      {"https://a%2Etest/", "https a.test 443"},
      {"https://%41.TEST/", "https a.test 443"},
      {"https://b.test%40a.test/", "none"},
      {"https://a%20b.test/", "none"},
      {"a.test/x", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shown(url_origin(c.url)), c.origin);
  }
}

TEST(UrlOriginTest, ARedirectIsResolvedAgainstTheAddressItCameFrom) {
  const char* base = "https://a.test:8443/dir/page?q=1";
  struct Case {
    const char* location;
    const char* origin;
  };
  const Case cases[] = {
      {"/other", "https a.test 8443"},
      {"other", "https a.test 8443"},
      {"?q=2", "https a.test 8443"},
      {"#part", "https a.test 8443"},
      {"//b.test/x", "https b.test 443"},
      {"//b.test:8443", "https b.test 8443"},
      {"https://b.test/", "https b.test 443"},
      {"HTTPS://A.TEST:8443/", "https a.test 8443"},
      {"http://a.test:8443/", "http a.test 8443"},
      {"//user@b.test/", "https b.test 443"},
      {"//[::1]:8443/", "https [::1] 8443"},
      {"\\\\b.test\\x", "https a.test 8443"},
      {"/\\b.test/", "https a.test 8443"},
      {"//b.test\\@a.test/", "https a.test 443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(shown(url_origin(c.location, base)), c.origin);
  }
}

}  // namespace
}  // namespace halvane
