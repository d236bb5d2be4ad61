/*
 * Feeds hand-built HTTP answers to the code that reads a token grant and checks what it makes of
 * them. `read_grant_answer` takes the answer, a flag saying whether the body arrived whole, the
 * current time and a nonce that it may update in place. Its result is one of four alternatives: a
 * token, a refusal, a demand for a nonce, or an error with a message. The wait named by a
 * Retry-After header is read separately, by `answer_retry_after`.
 */
#include "tokens/grant_answer.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

HttpResponse answer(std::uint16_t status, std::vector<HttpHeader> headers = {},
                    std::string body = {}) {
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// How a value reads is parse_retry_after's (header_value_test.cpp); here,
// which value is read.
TEST(GrantAnswerTest, RetryAfterIsTheFirstValue) {
  struct Case {
    const char* label;
    std::vector<HttpHeader> headers;
    std::optional<std::uint64_t> seconds;
  };
  // Header names match in any letter case. With "x" followed by "9" the result is empty: an
  // unreadable first value is not skipped in favour of a later one.
  const Case cases[] = {
      {"digits", {{"Retry-After", "7"}}, 7},
      {"plus sign", {{"retry-after", "+7"}}, 7},
      {"spaces and tabs around", {{"RETRY-AFTER", " \t12\t "}}, 12},
      {"byte above 0x7e", {{"Retry-After", "7\x80"}}, std::nullopt},
      {"first value counts", {{"Retry-After", "x"}, {"Retry-After", "9"}}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(answer_retry_after(answer(503, c.headers)), c.seconds);
  }
}

TEST(GrantAnswerTest, NonceIsRememberedWhateverTheStatus) {
  struct Case {
    const char* label;
    std::uint16_t status;
    std::vector<HttpHeader> headers;
    std::optional<std::string> remembered;
  };
  const Case cases[] = {
      {"on success", 200, {{"DPoP-Nonce", "n2"}}, "n2"},
      {"on refusal", 400, {{"dpop-nonce", "n2"}}, "n2"},
      {"empty value is a nonce", 400, {{"dpop-nonce", ""}}, ""},
      {"tab and space allowed", 400, {{"dpop-nonce", "a b\tc"}}, "a b\tc"},
      {"byte above 0x7e keeps the old", 400, {{"dpop-nonce", "n\xc3\xa9"}}, "old"},
      {"first value counts", 400, {{"dpop-nonce", "n\x01"}, {"dpop-nonce", "n3"}}, "old"},
      {"none keeps the old", 503, {}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from a known value in each row, so that keeping the old nonce can be told apart from
    // clearing it or storing an empty one. The outcome is discarded because only this side effect
    // is under test.
    std::optional<std::string> nonce = "old";
    (void)read_grant_answer(answer(c.status, c.headers, R"({"access_token":"t"})"), true, 100,
                            nonce);
    EXPECT_EQ(nonce, c.remembered);
  }
}

TEST(GrantAnswerTest, GrantedTokenAndItsExpiry) {
  struct Case {
    const char* label;
    const char* body;
    std::uint64_t expires_at;
  };
  // The time passed in is 1000, so 3600 gives 4600. A missing or unusable lifetime counts as 300
  // seconds, giving 1300, whereas zero is a valid lifetime and gives 1000. The largest 64-bit
  // value stays at the maximum; plain unsigned addition would wrap round to 999, a token already
  // expired.
  const Case cases[] = {
      {"expires_in", R"({"access_token":"t","expires_in":3600})", 1000 + 3600},
      {"missing", R"({"access_token":"t"})", 1300},
      {"fraction", R"({"access_token":"t","expires_in":3600.5})", 1300},
      {"negative", R"({"access_token":"t","expires_in":-1})", 1300},
      {"text", R"({"access_token":"t","expires_in":"60"})", 1300},
      {"zero", R"({"access_token":"t","expires_in":0})", 1000},
      {"saturates", R"({"access_token":"t","expires_in":18446744073709551615})",
       18446744073709551615u},
      {"refresh token ignored", R"({"access_token":"t","refresh_token":"r"})", 1300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string> nonce;
    auto outcome = read_grant_answer(answer(200, {}, c.body), true, 1000, nonce);
    ASSERT_TRUE(std::holds_alternative<SeatToken>(outcome));
    EXPECT_EQ(std::get<SeatToken>(outcome).access_token, "t");
    EXPECT_EQ(std::get<SeatToken>(outcome).expires_at, c.expires_at);
  }
}

TEST(GrantAnswerTest, SignalsAreNotErrors) {
  // Shared by all the calls below, so their order matters: it is empty until the nonce demand
  // stores "n1", and the later answers bring no nonce header.
  std::optional<std::string> nonce;
  const std::vector<HttpHeader> with_nonce = {{"dpop-nonce", "n1"}};
  for (std::uint16_t status : {std::uint16_t{400}, std::uint16_t{401}}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(std::holds_alternative<GrantRefused>(
        read_grant_answer(answer(status, {}, R"({"error":"invalid_grant"})"), true, 0, nonce)));
  }
  EXPECT_TRUE(std::holds_alternative<NonceDemanded>(
      read_grant_answer(answer(400, with_nonce, R"({"error":"use_dpop_nonce"})"), true, 0, nonce)));
  EXPECT_EQ(nonce, "n1");
  // Without a new nonce the demand is an ordinary refusal.
  auto plain = read_grant_answer(answer(400, {}, R"({"error":"use_dpop_nonce"})"), true, 0, nonce);
  // Fatal on purpose, since `std::get` on the wrong alternative would throw instead of giving a
  // readable failure.
  ASSERT_TRUE(std::holds_alternative<BridgeError>(plain));
  EXPECT_EQ(std::get<BridgeError>(plain).message,
            "The issuer answered HTTP 400 and gave no token.");
  // A body that broke off is no JSON at all, whatever part of it came.
  auto broken = read_grant_answer(answer(200, {}, R"({"access_token":"t"})"), false, 0, nonce);
  ASSERT_TRUE(std::holds_alternative<BridgeError>(broken));
  EXPECT_EQ(std::get<BridgeError>(broken).message, "The issuer's answer carried no token.");
}

}  // namespace
}  // namespace halvane
