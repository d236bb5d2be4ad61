#include "signin/signin_answer.hpp"

#include <array>
#include <string_view>

namespace halvane {
namespace {

bool is_string_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string();
}

SecretString take_string(nlohmann::json& member) {
  auto& text = member.get_ref<std::string&>();
  SecretString taken(std::move(text));
  // A short string moves by copying its bytes; the source keeps them.
  wipe_string(text);
  return taken;
}

}  // namespace

std::string SignInError::text() const {
  return (kind == Kind::Refused ? "the sign-in service refused: "
                                : "the sign-in service could not be reached: ") +
         detail;
}

SignInError sign_in_refusal(std::uint16_t status, const std::optional<nlohmann::json>& body) {
  static constexpr std::array<const char*, 5> kFields = {"msg", "error_description", "message",
                                                         "error_code", "error"};
  const std::string http = "HTTP " + std::to_string(status);
  if (body && body->is_object()) {
    for (const char* field : kFields) {
      if (is_string_member(*body, field)) {
        return {SignInError::Kind::Refused, body->at(field).get<std::string>() + " (" + http + ")"};
      }
    }
  }
  if (status <= 499) return {SignInError::Kind::Refused, http};
  return {SignInError::Kind::Unreachable, "it answered " + http};
}

std::expected<SignInSession, SignInError> read_sign_in_answer(std::uint16_t status,
                                                               std::optional<nlohmann::json>& body) {
  if (status < 200 || status > 299) return std::unexpected(sign_in_refusal(status, body));
  if (!body || !body->is_object() || !is_string_member(*body, "access_token") ||
      !is_string_member(*body, "refresh_token")) {
    return std::unexpected(
        SignInError{SignInError::Kind::Unreachable, "the answer carried no session"});
  }
  SignInSession session;
  session.access_token = take_string(body->at("access_token"));
  session.refresh_token = take_string(body->at("refresh_token"));
  const auto expires_in = body->find("expires_in");
  if (expires_in != body->end() && expires_in->is_number_unsigned()) {
    session.expires_in = expires_in->get<std::uint64_t>();
  }
  return session;
}

}  // namespace halvane
