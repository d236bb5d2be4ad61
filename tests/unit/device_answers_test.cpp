/*
 * Checks how the issuer's answers in a device sign-in become the next step: the code to show, how
 * long to wait before polling again, or how the flow ends. Answers are built by hand and times are
 * plain numbers, so no network or clock is involved. Many cases sit at the top of 64 bits, where a
 * sum or a doubling could wrap.
 */
#include "tokens/device_answers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace halvane {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

HttpResponse answer(std::uint16_t status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(DeviceAnswersTest, CodeAnswerGivesTheCodeOrTheReason) {
  const auto code = read_device_code(
      answer(200,
             R"({"device_code":"dc","user_code":"ABCD1234","verification_uri":"https://i.test/d",)"
             R"("verification_uri_complete":"https://i.test/d?c=1","interval":0})"),
      "agent");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->device_code.view(), "dc");
  // The link with the code already in it is taken over the plain verification_uri.
  EXPECT_EQ(code->link, "https://i.test/d?c=1");
  // An interval of 0 is raised to 1, so polling has a pause, and a missing lifetime becomes 600
  // seconds.
  EXPECT_EQ(code->interval, 1u);
  EXPECT_EQ(code->expires_in, 600u);

  EXPECT_EQ(read_device_code(answer(401, R"({"error":"invalid_client"})"), "agent").error(),
            "the issuer does not take an agent called agent");
  // A body that is not JSON still gives a message, with the status and "no reason given". Below, a
  // user_code that is a number counts as missing.
  EXPECT_EQ(read_device_code(answer(500, "oops"), "agent").error(),
            "the issuer gave no code (HTTP 500, no reason given)");
  EXPECT_EQ(read_device_code(answer(200, R"({"device_code":"d","user_code":7})"), "agent").error(),
            "the issuer's answer is missing its codes");
}

TEST(DeviceAnswersTest, PollAnswersSetTheNextInterval) {
  struct Case {
    const char* label;
    std::optional<HttpResponse> sent;  // none: no answer
    std::uint64_t interval;
    // None means that polling stops.
    std::optional<std::uint64_t> next;
  };
  // Two rules are at work. A slow_down adds 5 or takes the asked interval if longer, so 5 with 30
  // asked gives 30, and it is not held to 60. Failures double the interval up to 60: 20 gives 40,
  // but 40 gives 60 and 100 comes down to 60. At kMax - 2, adding 5 would wrap, so the result
  // stops at kMax.
  const Case cases[] = {
      {"pending keeps the interval", answer(400, R"({"error":"authorization_pending"})"), 5, 5},
      {"slow_down adds 5", answer(400, R"({"error":"slow_down"})"), 5, 10},
      {"slow_down takes a longer asked interval",
       answer(400, R"({"error":"slow_down","interval":30})"), 5, 30},
      {"503 doubles", answer(503, ""), 20, 40},
      {"429 doubles up to 60", answer(429, R"({"error":"x"})"), 40, 60},
      {"an issuer's long interval comes down to 60", answer(503, ""), 100, 60},
      {"no answer doubles", std::nullopt, 7, 14},
      // An interval near the top of 64 bits must not wrap round to no wait at all.
      {"no answer at a huge interval", std::nullopt, std::uint64_t{1} << 63, 60},
      {"503 at the largest interval", answer(503, ""), kMax, 60},
      {"slow_down at the largest interval", answer(400, R"({"error":"slow_down"})"), kMax - 2,
       kMax},
      {"denied ends the flow", answer(400, R"({"error":"access_denied"})"), 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A missing answer is handed to judge_poll as an HttpFailure, the form for a request that got
    // no response.
    std::expected<HttpResponse, HttpFailure> sent =
        c.sent ? std::expected<HttpResponse, HttpFailure>(*c.sent)
               : std::unexpected(HttpFailure{"refused", false, {}});
    const PollStep step = judge_poll(sent, c.interval);
    EXPECT_EQ(step.next_interval, c.next);
  }
}

TEST(DeviceAnswersTest, PollAnswersEndTheFlow) {
  struct Case {
    const char* label;
    HttpResponse sent;
    std::optional<std::string> failure;  // none: confirmed
  };
  const Case cases[] = {
      {"confirmed", answer(200, R"({"refresh_token":"rt","resource":"https://seat.test"})"),
       std::nullopt},
      {"no seat", answer(200, R"({"refresh_token":"rt"})"),
       "the issuer's answer carried no refresh token or seat"},
      {"expired", answer(400, R"({"error":"expired_token"})"),
       "the code ran out before it was confirmed; run this again"},
      {"other refusal", answer(400, R"({"error":"invalid_grant"})"),
       "the issuer stopped the sign-in (HTTP 400, invalid_grant)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PollStep step = judge_poll(c.sent, 5);
    // Empty for success and failure alike, so only the other two members tell them apart.
    EXPECT_FALSE(step.next_interval.has_value());
    EXPECT_EQ(step.failure, c.failure);
    if (!c.failure) {
      ASSERT_TRUE(step.confirmed.has_value());
      EXPECT_EQ(step.confirmed->refresh_token.view(), "rt");
      EXPECT_EQ(step.confirmed->resource, "https://seat.test");
    }
  }
}

TEST(DeviceAnswersTest, AnyIntervalTheIssuerAsksForIsWaitedOut) {
  using std::chrono::seconds;
  // The longest wait the steady clock can express, in whole seconds. Longer intervals are cut to
  // it, as turning them into clock ticks would overflow.
  const auto longest =
      std::chrono::duration_cast<seconds>(std::chrono::steady_clock::duration::max());
  EXPECT_EQ(poll_wait(5), seconds(5));
  EXPECT_EQ(poll_wait(std::uint64_t{1} << 63), longest);
  EXPECT_EQ(poll_wait(kMax), longest);
  // The code lasts until the second and third numbers added: 5 + 600 is 605, so 605 is still in
  // time and 606 is not. Here the sum would wrap to 1799, below 2000, and wrongly end the code.
  EXPECT_FALSE(code_ran_out(2000, kMax, 1800));
  EXPECT_TRUE(code_ran_out(606, 5, 600));
  EXPECT_FALSE(code_ran_out(605, 5, 600));
}

}  // namespace
}  // namespace halvane
