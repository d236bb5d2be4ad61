#include "base/endpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace halvane {
namespace {

TEST(EndpointsTest, SeatAndIssuerRuleOfServeAndDoctor) {
  struct Case {
    const char* seat;
    const char* issuer;
    const char* error;  // nullptr: accepted
    // Only the issuer has a stored form of its own; the seat must come out just as it went in.
    // Rows that expect an error leave this null.
    const char* stored_issuer;
  };
  const Case cases[] = {
      {"https://seat.example/mcp/", "https://id.example///", nullptr, "https://id.example"},
      {"https://seat.example", "https://id.example/path/", nullptr, "https://id.example/path"},
      {"https://", "https://", nullptr, "https:"},
      {"Https://seat.example", "https://id.example",
       "--seat Https://seat.example: expected an https address", nullptr},
      {"HTTPS://seat.example", "https://id.example",
       "--seat HTTPS://seat.example: expected an https address", nullptr},
      {"http://seat.example", "http://id.example",
       "--seat http://seat.example: expected an https address", nullptr},
      {"https://seat.example", "http://id.example/",
       "--issuer http://id.example/: expected an https address", nullptr},
      {"https:/", "https://id.example", "--seat https:/: expected an https address", nullptr},
      {"https://seat.example", "", "--issuer : expected an https address", nullptr},
      {" https://seat.example", "https://id.example",
       "--seat  https://seat.example: expected an https address", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seat) + " | " + c.issuer);
    EndpointSettings settings{c.seat, c.issuer, std::nullopt, std::nullopt, std::nullopt};
    // The settings are changed in place, so the stored issuer is read from the same object after
    // the call.
    auto checked = check_https_addresses(settings);
    if (c.error != nullptr) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(settings.seat, c.seat);
    EXPECT_EQ(settings.issuer, c.stored_issuer);
  }
}

TEST(EndpointsTest, DeviceIssuerIsTrimmedBeforeTheCheck) {
  struct Case {
    const char* value;
    const char* result;
    bool ok;
  };
  const Case cases[] = {
      {"https://id.example//", "https://id.example", true},
      {"https://id.example/tenant/", "https://id.example/tenant", true},
      {"http://id.example/", "--issuer http://id.example: expected an https address", false},
      {"https://", "--issuer https:: expected an https address", false},
      {"HTTPS://id.example", "--issuer HTTPS://id.example: expected an https address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto address = device_issuer_address(c.value);
    ASSERT_EQ(address.has_value(), c.ok);
    // Reading the value or the error is valid only because the ASSERT above has matched
    // has_value() to c.ok.
    EXPECT_EQ(c.ok ? *address : address.error(), c.result);
  }
}

TEST(EndpointsTest, SignInBaseAddress) {
  constexpr const char* kNotHttps = "the sign-in service must be reached over https";
  struct Case {
    const char* value;
    const char* result;
    bool ok;
  };
  const Case cases[] = {
      {"https://HOST", "https://HOST/auth/v1", true},
      {"https://HOST/", "https://HOST/auth/v1", true},
      {"https://HOST:8443//", "https://HOST:8443/auth/v1", true},
      {"https://HOST/auth/v1/", "https://HOST/auth/v1", true},
      {"https://HOST/auth/v1//", "https://HOST/auth/v1", true},
      {"https://HOST/other", "https://HOST/other", true},
      {"https://HOST//x", "https://HOST//x", true},
      {"http://HOST", kNotHttps, false},
      {"Https://HOST", kNotHttps, false},
      {"https:/", kNotHttps, false},
      {"", kNotHttps, false},
      {"https://", "https://: expected https://HOST or https://HOST/auth/v1", false},
      {"https:///", "https:///: expected https://HOST or https://HOST/auth/v1", false},
      {"https://HOST?x", "https://HOST?x: expected https://HOST or https://HOST/auth/v1", false},
      {"https://HOST/#a/", "https://HOST/#a/: expected https://HOST or https://HOST/auth/v1",
       false},
      {"https://HO ST", "https://HO ST: expected https://HOST or https://HOST/auth/v1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto base = signin_base_address(c.value);
    ASSERT_EQ(base.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *base : base.error(), c.result);
  }
}

}  // namespace
}  // namespace halvane
