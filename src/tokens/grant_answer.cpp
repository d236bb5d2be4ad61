#include "tokens/grant_answer.hpp"

#include <nlohmann/json.hpp>

#include "base/header_value.hpp"
#include "base/json_text.hpp"
#include "base/saturating_add.hpp"

namespace halvane {
namespace {

// The first value of `name`, whatever it holds.
std::optional<std::string_view> first_value(const HttpResponse& answer, std::string_view name) {
  const auto values = answer.values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

GrantOutcome granted(const nlohmann::json& body, std::uint64_t proof_time) {
  const auto token = body.is_object() ? body.find("access_token") : body.end();
  if (!body.is_object() || token == body.end() || !token->is_string()) {
    return BridgeError::make(1503, "issuer", "issuer_unreachable",
                             "The issuer's answer carried no token.");
  }
  std::uint64_t lifetime = 300;
  const auto expires_in = body.find("expires_in");
  // Negative whole numbers parse as signed and fractions as floats: neither counts.
  if (expires_in != body.end() && expires_in->is_number_unsigned()) {
    lifetime = expires_in->get<std::uint64_t>();
  }
  // An absurd lifetime saturates instead of wrapping into the past.
  return SeatToken{token->get<std::string>(), saturating_add(proof_time, lifetime)};
}

std::string error_word(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("error");
  return (it != body.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

BridgeError refusal(std::uint16_t status, std::string word, std::optional<std::uint64_t> retry) {
  std::int64_t code = 1503;
  std::string message;
  if (word == "invalid_dpop_proof") {
    code = 1403;
    message =
        "The issuer did not accept this program's proof of its key. Check that this machine's "
        "clock is right.";
  } else if (word == "invalid_target") {
    code = 1403;
    message =
        "The issuer gives this sign-in no token for this seat: either the seat's address is not "
        "exactly the one registered, or this account may not use it.";
  } else if (status == 429) {
    code = 1429;
    message = "The issuer is being asked for tokens too often: try again in " +
              std::to_string(retry.value_or(60)) + " seconds.";
  } else if (status == 503) {
    message =
        "The issuer is busy: try again in " + std::to_string(retry.value_or(30)) + " seconds.";
  } else {
    message = "The issuer answered HTTP " + std::to_string(status) + " and gave no token.";
  }
  auto error = BridgeError::make(code, "issuer", word, std::move(message));
  error.add_number("http_status", status);
  if (retry) error.add_number("retry_after", *retry);
  return error;
}

}  // namespace

std::optional<std::string> answer_nonce(const HttpResponse& answer) {
  const auto value = first_value(answer, "dpop-nonce");
  if (!value || !readable_as_text(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::uint64_t> answer_retry_after(const HttpResponse& answer) {
  const auto value = first_value(answer, "retry-after");
  if (!value || !readable_as_text(*value)) return std::nullopt;
  return parse_retry_after(*value);
}

GrantOutcome read_grant_answer(const HttpResponse& answer, bool body_complete,
                               std::uint64_t proof_time, std::optional<std::string>& nonce) {
  auto json = body_complete ? parse_json(answer.body) : std::unexpected(std::string());
  const nlohmann::json value = json ? std::move(*json) : nlohmann::json(nullptr);
  auto new_nonce = answer_nonce(answer);
  const bool brought_nonce = new_nonce.has_value();
  if (new_nonce) nonce = std::move(new_nonce);

  if (answer.status == 200) return granted(value, proof_time);
  std::string word = error_word(value);
  if (word == "invalid_grant") return GrantRefused{};
  if (word == "use_dpop_nonce" && brought_nonce) return NonceDemanded{};
  return refusal(answer.status, std::move(word), answer_retry_after(answer));
}

}  // namespace halvane
