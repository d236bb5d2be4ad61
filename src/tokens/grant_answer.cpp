#include "tokens/grant_answer.hpp"

#include <nlohmann/json.hpp>

#include "base/failures.hpp"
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
    return issuer_gave_no_token();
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
  IssuerRefusal answer{status, std::move(word), retry};
  if (answer.word == "invalid_dpop_proof") return issuer_rejected_proof(std::move(answer));
  if (answer.word == "invalid_target") return issuer_refused_target(std::move(answer));
  if (status == 429) return issuer_rate_limited(std::move(answer));
  if (status == 503) return issuer_busy(std::move(answer));
  return issuer_refused(std::move(answer));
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
