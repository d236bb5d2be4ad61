#pragma once
// What the sign-in service's answers mean: a session, or one of two kinds of
// failure with a detail for people.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_string.hpp"

namespace halvane {

struct SignInSession {
  SecretString access_token;
  SecretString refresh_token;
  std::uint64_t expires_in = 3600;  // seconds
};

struct SignInError {
  enum class Kind { kRefused, kUnreachable };
  Kind kind;
  std::string detail;

  // "the sign-in service refused: {detail}" or "the sign-in service could not
  // be reached: {detail}".
  [[nodiscard]] std::string text() const;
};

// How an answer outside 200-299 is reported, from its body (nothing when it
// could not be read): when it is a JSON object, the first string of "msg",
// "error_description", "message", "error_code", "error" gives Refused "{text}
// (HTTP {status})"; without one, Refused "HTTP {status}" up to 499, else
// Unreachable "it answered HTTP {status}".
[[nodiscard]] SignInError sign_in_refusal(std::uint16_t status,
                                          std::optional<std::string_view> body);

// A token answer: 200-299 needs a JSON object with string "access_token" and
// "refresh_token" ("expires_in" a whole number of 0 or more, else 3600),
// otherwise Unreachable "the answer carried no session"; other statuses
// follow sign_in_refusal. The tokens are read without leaving copies; the
// caller wipes `body` itself.
[[nodiscard]] std::expected<SignInSession, SignInError> read_sign_in_answer(
    std::uint16_t status, std::optional<std::string_view> body);

}  // namespace halvane
