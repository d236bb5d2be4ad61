/*
 * Pins down how an issuer's OAuth metadata is addressed and read. metadata_address appends the
 * well-known suffix to the issuer, and read_token_endpoint turns the HTTP status and body of the
 * answer into either the endpoint or a worded error. read_issuer_metadata takes the body alone and
 * returns both endpoints as they were served, without the https check that the token path applies.
 */
#include "tokens/issuer_metadata.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(IssuerMetadataTest, AddressKeepsTheIssuerPath) {
  EXPECT_EQ(metadata_address("https://h/tenant"),
            "https://h/tenant/.well-known/oauth-authorization-server");
}

TEST(IssuerMetadataTest, ChecksOfTheAnswer) {
  const std::string issuer = "https://iss.example/t";
  struct Case {
    const char* label;
    std::uint16_t status;
    // nullopt stands for a body that broke off, which is distinct from an empty one, though both
    // end in the same error.
    std::optional<std::string_view> body;
    std::expected<std::string, std::string> result;
  };
  const auto other = std::unexpected(std::string("its metadata is for another issuer"));
  const auto no_endpoint = std::unexpected(std::string("its metadata names no token endpoint"));
  const auto not_json = std::unexpected(std::string("its metadata is not JSON"));
  const Case cases[] = {
      {"good", 200, R"({"issuer":"https://iss.example/t","token_endpoint":"https://x/tok?a=1/"})",
       "https://x/tok?a=1/"},
      {"trailing slashes on issuer", 200,
       R"({"issuer":"https://iss.example/t//","token_endpoint":"https://x/t"})", "https://x/t"},
      {"any 2xx", 203, R"({"issuer":"https://iss.example/t","token_endpoint":"https://x"})",
       "https://x"},
      {"404", 404, "{}", std::unexpected(std::string("its metadata answered HTTP 404"))},
      {"204 empty body", 204, "", not_json},
      {"body broke off", 200, std::nullopt, not_json},
      {"letter case differs", 200,
       R"({"issuer":"https://ISS.example/t","token_endpoint":"https://x"})", other},
      {"array", 200, R"([{"issuer":"https://iss.example/t"}])", other},
      {"no issuer", 200, R"({"token_endpoint":"https://x"})", other},
      {"issuer not text", 200, R"({"issuer":1,"token_endpoint":"https://x"})", other},
      {"http endpoint", 200, R"({"issuer":"https://iss.example/t","token_endpoint":"http://x/t"})",
       no_endpoint},
      {"upper-case scheme", 200,
       R"({"issuer":"https://iss.example/t","token_endpoint":"HTTPS://x/t"})", no_endpoint},
      {"scheme only", 200, R"({"issuer":"https://iss.example/t","token_endpoint":"https://"})",
       "https://"},
      {"too short", 200, R"({"issuer":"https://iss.example/t","token_endpoint":"https:/"})",
       no_endpoint},
      {"endpoint missing", 200, R"({"issuer":"https://iss.example/t"})", no_endpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_token_endpoint(issuer, c.status, c.body), c.result);
  }
}

// The device sign-in reads the same metadata and words its own failures; the
// token path's rows above cover the faults.
TEST(IssuerMetadataTest, ReadsBothEndpointsAsServed) {
  const std::string issuer = "https://iss.example";
  auto both = read_issuer_metadata(
      issuer,
      R"({"device_authorization_endpoint":"https://iss.example/device/","issuer":"https://iss.example/","token_endpoint":"http://x"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->device_authorization_endpoint, "https://iss.example/device/");
  EXPECT_EQ(both->token_endpoint, "http://x");

  // A member of the wrong type (7) and an absent one both read as an empty string while the call
  // still succeeds, so emptiness is the only sign that an endpoint is lacking.
  auto neither = read_issuer_metadata(
      issuer, R"({"device_authorization_endpoint":7,"issuer":"https://iss.example"})");
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->device_authorization_endpoint, "");
  EXPECT_EQ(neither->token_endpoint, "");
}

}  // namespace
}  // namespace halvane
