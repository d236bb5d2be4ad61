/*
 * Judges a sign-in answer from its status and body alone, without any I/O. read_sign_in_answer
 * hands statuses outside 200-299 to sign_in_refusal and otherwise moves the tokens out of the
 * parsed object into a session. Both parse through read_body, which turns an unread body and one
 * that is not a JSON object into the same empty result.
 */
#include "signin/signin_answer.hpp"

#include <initializer_list>
#include <utility>

#include "base/secret_json_reader.hpp"

namespace halvane {
namespace {

// The members named in `wanted`, or nothing when the body was not read or is
// not a JSON object.
std::optional<SecretJsonObject> read_body(std::optional<std::string_view> body,
                                          std::initializer_list<std::string_view> wanted) {
  if (!body) return std::nullopt;
  auto read = read_secret_json(*body, wanted);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

std::string SignInError::text() const {
  return (kind == Kind::kRefused ? "the sign-in service refused: "
                                 : "the sign-in service could not be reached: ") +
         detail;
}

SignInError sign_in_refusal(std::uint16_t status, std::optional<std::string_view> body) {
  const auto read = read_body(body, {"msg", "error_description", "message", "error_code", "error"});
  const std::string http = "HTTP " + std::to_string(status);
  if (read) {
    // The order is the preference: a 400 with {"error": "a", "msg": "b"} gives "b (HTTP 400)",
    // wherever the members stand in the body.
    for (const char* field : {"msg", "error_description", "message", "error_code", "error"}) {
      if (const SecretString* text = read->text(field)) {
        return {SignInError::Kind::kRefused, std::string(text->view()) + " (" + http + ")"};
      }
    }
  }
  // Reached only when no text was found. A bare 404 is Refused and a bare 503 Unreachable, but a
  // 503 that carries a message has already returned as Refused above.
  if (status <= 499) return {SignInError::Kind::kRefused, http};
  return {SignInError::Kind::kUnreachable, "it answered " + http};
}

std::expected<SignInSession, SignInError> read_sign_in_answer(
    std::uint16_t status, std::optional<std::string_view> body) {
  if (status < 200 || status > 299) return std::unexpected(sign_in_refusal(status, body));
  auto read = read_body(body, {"access_token", "expires_in", "refresh_token"});
  // Both pointers stay null when the body could not be read, so the check below also guards the
  // later use of `read`. They point into `read`, which must live until the tokens are moved out.
  SecretString* access_token = read ? read->text("access_token") : nullptr;
  SecretString* refresh_token = read ? read->text("refresh_token") : nullptr;
  if (access_token == nullptr || refresh_token == nullptr) {
    return std::unexpected(
        SignInError{SignInError::Kind::kUnreachable, "the answer carried no session"});
  }
  SignInSession session;
  session.access_token = std::move(*access_token);
  session.refresh_token = std::move(*refresh_token);
  session.expires_in = read->unsigned_number("expires_in").value_or(3600);
  return session;
}

}  // namespace halvane
