#include "tokens/grant_answer.hpp"

#include "base/failures.hpp"
#include "base/header_value.hpp"
#include "base/saturating_add.hpp"
#include "base/secret_json_reader.hpp"

namespace halvane {
namespace {

// The first value of `name`, whatever it holds.
std::optional<std::string_view> first_value(const HttpResponse& answer, std::string_view name) {
  const auto values = answer.values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// `body` is null when the answer was not a JSON object.
GrantOutcome granted(SecretJsonObject* body, std::uint64_t proof_time) {
  const SecretString* token = body != nullptr ? body->text("access_token") : nullptr;
  if (token == nullptr) return issuer_gave_no_token();
  // Negative whole numbers read as signed and fractions as floats: neither counts.
  const std::uint64_t lifetime = body->unsigned_number("expires_in").value_or(300);
  // An absurd lifetime saturates instead of wrapping into the past.
  SeatToken granted{std::string(token->view()), saturating_add(proof_time, lifetime), {}};
  SecretString* refresh = body->text("refresh_token");
  if (refresh != nullptr && !refresh->view().empty()) granted.refresh_token = std::move(*refresh);
  return granted;
}

std::string error_word(const SecretJsonObject* body) {
  const SecretString* word = body != nullptr ? body->text("error") : nullptr;
  return word != nullptr ? std::string(word->view()) : std::string();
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
  // The body may carry a refresh token besides the seat token: it is read
  // without copies of what is not asked for.
  auto read =
      body_complete
          ? read_secret_json(answer.body, {"access_token", "error", "expires_in", "refresh_token"})
          : std::unexpected(SecretJsonFault::kNotJson);
  SecretJsonObject* value = read ? &*read : nullptr;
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
