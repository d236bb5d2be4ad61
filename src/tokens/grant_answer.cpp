#include "tokens/grant_answer.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace halvane {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> first_value(std::span<const HttpHeader> headers,
                                            std::string_view name) {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool visible_ascii_or_tab(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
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

BridgeError refusal(std::uint16_t status, const std::string& word,
                    std::optional<std::uint64_t> retry) {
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

std::optional<std::string> answer_nonce(std::span<const HttpHeader> headers) {
  const auto value = first_value(headers, "dpop-nonce");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::uint64_t> answer_retry_after(std::span<const HttpHeader> headers) {
  auto value = first_value(headers, "retry-after");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

GrantOutcome read_grant_answer(std::uint16_t status, std::span<const HttpHeader> headers,
                               std::optional<std::string_view> body, std::uint64_t proof_time,
                               std::optional<std::string>& nonce) {
  auto json = body ? parse_json(*body) : std::unexpected(std::string());
  const nlohmann::json value = json ? std::move(*json) : nlohmann::json(nullptr);
  auto new_nonce = answer_nonce(headers);
  const bool brought_nonce = new_nonce.has_value();
  if (new_nonce) nonce = std::move(new_nonce);

  if (status == 200) return granted(value, proof_time);
  std::string word = error_word(value);
  if (word == "invalid_grant") return GrantRefused{};
  if (word == "use_dpop_nonce" && brought_nonce) return NonceDemanded{};
  return refusal(status, std::move(word), answer_retry_after(headers));
}

}  // namespace halvane
