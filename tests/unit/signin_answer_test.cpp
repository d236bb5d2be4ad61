/*
 * Tables that pin how an HTTP status and an optional body from the sign-in service become a
 * session or an error. An error is either refused or unreachable, and its kind picks the sentence
 * that text() puts before the detail. A body of nullopt stands for an answer that is not JSON.
 */
#include "signin/signin_answer.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

using Kind = SignInError::Kind;

TEST(SignInAnswerTest, RefusalRule) {
  struct Case {
    const char* label;
    std::uint16_t status;
    const char* body;  // nullptr: not JSON
    Kind kind;
    const char* detail;
  };
  // A text field in the body makes the answer a refusal whatever the status, so 503 with a message
  // is refused. Without one the status decides: 499 is refused, 500 is unreachable. An empty
  // string still counts as found, hence the detail " (HTTP 400)" with its leading space, while a
  // number is passed over.
  const Case cases[] = {
      {"error_description before error", 400,
       R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})", Kind::kRefused,
       "Invalid Refresh Token (HTTP 400)"},
      {"msg before error_code", 400, R"({"error_code":"bad","msg":"Invalid login"})",
       Kind::kRefused, "Invalid login (HTTP 400)"},
      {"message", 403, R"({"message":"nope"})", Kind::kRefused, "nope (HTTP 403)"},
      {"non-string passed over", 401, R"({"msg":7,"error":"e"})", Kind::kRefused, "e (HTTP 401)"},
      {"empty string counts", 400, R"({"msg":"","error":"e"})", Kind::kRefused, " (HTTP 400)"},
      {"error_code number only", 422, R"({"error_code":422})", Kind::kRefused, "HTTP 422"},
      {"not an object", 400, R"(["msg"])", Kind::kRefused, "HTTP 400"},
      {"499 without field", 499, nullptr, Kind::kRefused, "HTTP 499"},
      {"500 without field", 500, nullptr, Kind::kUnreachable, "it answered HTTP 500"},
      {"503 plain text", 503, nullptr, Kind::kUnreachable, "it answered HTTP 503"},
      {"503 with message", 503, R"({"message":"maintenance"})", Kind::kRefused,
       "maintenance (HTTP 503)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> body;
    if (c.body != nullptr) body = c.body;
    const auto error = sign_in_refusal(c.status, body);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.detail, c.detail);
  }
}

TEST(SignInAnswerTest, ErrorTexts) {
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((SignInError{Kind::kRefused, "x (HTTP 400)"}.text()),
            "the sign-in service refused: x (HTTP 400)");
  EXPECT_EQ((SignInError{Kind::kUnreachable, "timed out"}.text()),
            "the sign-in service could not be reached: timed out");
}

TEST(SignInAnswerTest, SessionFromSuccessfulAnswer) {
  struct Case {
    const char* label;
    std::uint16_t status;
    const char* body;
    std::optional<std::uint64_t> expires_in;  // nullopt: no session
  };
  // Only a whole number from zero up is taken as given; -5, 60.5, "60" and a missing field all
  // become 3600. Both tokens must be present as text, or there is no session.
  const Case cases[] = {
      {"whole expires_in", 200, R"({"access_token":"a","refresh_token":"r","expires_in":120})",
       120},
      {"zero", 201, R"({"access_token":"a","refresh_token":"r","expires_in":0})", 0},
      {"negative", 200, R"({"access_token":"a","refresh_token":"r","expires_in":-5})", 3600},
      {"fraction", 200, R"({"access_token":"a","refresh_token":"r","expires_in":60.5})", 3600},
      {"string", 200, R"({"access_token":"a","refresh_token":"r","expires_in":"60"})", 3600},
      {"missing", 299, R"({"access_token":"a","refresh_token":"r"})", 3600},
      {"no refresh token", 200, R"({"access_token":"a"})", std::nullopt},
      {"access token not text", 200, R"({"access_token":1,"refresh_token":"r"})", std::nullopt},
      {"not json", 200, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> body;
    if (c.body != nullptr) body = c.body;
    auto session = read_sign_in_answer(c.status, body);
    // Stops on a mismatch, because the branch below dereferences c.expires_in whenever there is a
    // session.
    ASSERT_EQ(session.has_value(), c.expires_in.has_value());
    if (session) {
      EXPECT_EQ(session->access_token.view(), "a");
      EXPECT_EQ(session->refresh_token.view(), "r");
      EXPECT_EQ(session->expires_in, *c.expires_in);
    } else {
      // A 2xx answer without a usable session counts as unreachable, not as refused.
      EXPECT_EQ(session.error().kind, Kind::kUnreachable);
      EXPECT_EQ(session.error().detail, "the answer carried no session");
    }
  }
}

}  // namespace
}  // namespace halvane
