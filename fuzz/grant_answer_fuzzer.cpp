// The token endpoint's answer on any input (status line, headers, body; a
// status line that says "cut" stands for a body that broke off): DPoP-Nonce
// and Retry-After are believed only as the first, readable value; a grant
// comes only from a 200; every refusal is an issuer error of the failure
// model with the answer's status.
#include <cstddef>
#include <cstdint>

#include "base/header_value.hpp"
#include "fuzz_support.hpp"
#include "tokens/grant_answer.hpp"

namespace {

using nlohmann::json;
// Fixed, so that check_token can work out the exact expires_at that read_grant_answer must give
// for this time.
constexpr std::uint64_t kProofTime = 1'700'000'000;

// Retry-After read the long way: optional blanks, one optional "+", digits
// whose value fits in 64 bits, optional blanks.
std::optional<std::uint64_t> reference_retry_after(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Only one "+" goes: "+5" reads as 5, "++5" fails at the digit loop, and "+" alone is left empty
  // and gives nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Wider than the result, so a step cannot wrap: n is at most UINT64_MAX before it, and ten times
  // that plus 9 still fits. 18446744073709551616 is therefore seen to be too large.
  unsigned __int128 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

std::optional<std::string_view> first(const halvane::HttpResponse& answer, std::string_view name) {
  const auto values = answer.values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Runs every header value through the parser whatever its name, so the comparison does not depend
// on the input spelling "retry-after". The lookup by name is checked after that.
void check_headers(const halvane::HttpResponse& answer) {
  for (const auto& header : answer.headers) {
    FUZZ_CHECK(halvane::parse_retry_after(header.value) == reference_retry_after(header.value));
  }
  const auto retry = first(answer, "retry-after");
  // An unreadable first value counts as no value at all; a later, readable header does not take
  // its place.
  const auto expected_retry = retry && halvane::readable_as_text(*retry)
                                  ? halvane::parse_retry_after(*retry)
                                  : std::nullopt;
  FUZZ_CHECK(halvane::answer_retry_after(answer) == expected_retry);
}

std::string error_word(const json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("error");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing access_token reads as null, which equals no string, so a token made without one fails
// here.
void check_token(const halvane::SeatToken& token, const json& body) {
  FUZZ_CHECK(body.is_object() && body.value("access_token", json()) == token.access_token);
  const json expires_in = body.value("expires_in", json());
  // A negative, fractional, non-number or missing expires_in counts as 300 seconds: the token then
  // expires at 1'700'000'300, while 3600 gives 1'700'003'600.
  const std::uint64_t lifetime =
      expires_in.is_number_unsigned() ? expires_in.get<std::uint64_t>() : 300;
  // Added in 128 bits, so a huge lifetime must end at UINT64_MAX instead of wrapping to a time in
  // the past.
  const unsigned __int128 sum = static_cast<unsigned __int128>(kProofTime) + lifetime;
  FUZZ_CHECK(token.expires_at == (sum > UINT64_MAX ? UINT64_MAX : sum));
}

void check_error(const halvane::HttpResponse& answer, const halvane::BridgeError& error) {
  halvane::fuzz::check_program_error(error, "issuer");
  if (answer.status == 200) {
    FUZZ_CHECK(!error.data->contains("http_status"));
    return;
  }
  FUZZ_CHECK(error.data->value("http_status", json()) == answer.status);
  const auto retry = halvane::answer_retry_after(answer);
  // With no believed Retry-After both sides are null, so a retry_after that the answer did not
  // bring fails too.
  FUZZ_CHECK(error.data->value("retry_after", json()) == (retry ? json(*retry) : json()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvane::fuzz::as_text(data, size);
  // "cut" may stand anywhere in the first line, and the status is still its leading digits: "200
  // cut" is a 200 whose body broke off.
  const bool complete = text.substr(0, text.find('\n')).find("cut") == std::string_view::npos;
  const halvane::HttpResponse answer = halvane::fuzz::read_http_answer(text);
  check_headers(answer);

  // Starts filled, so that a nonce kept and a nonce replaced can be told apart below.
  std::optional<std::string> nonce = "earlier-nonce";
  const auto outcome = halvane::read_grant_answer(answer, complete, kProofTime, nonce);
  const auto sent_nonce = first(answer, "dpop-nonce");
  const bool brought = sent_nonce && halvane::readable_as_text(*sent_nonce);
  FUZZ_CHECK(nonce == (brought ? std::string(*sent_nonce) : "earlier-nonce"));

  // A body that broke off counts as null even if its text parses, so neither a token nor a refusal
  // word may be taken from it.
  const auto parsed = complete ? halvane::parse_json(answer.body) : std::unexpected(std::string());
  const json body = parsed ? *parsed : json();
  // Empty for a 200, so an "error" member there can justify neither GrantRefused nor
  // NonceDemanded.
  const std::string word = answer.status == 200 ? std::string() : error_word(body);
  if (const auto* token = std::get_if<halvane::SeatToken>(&outcome)) {
    FUZZ_CHECK(answer.status == 200);
    check_token(*token, body);
  } else if (std::holds_alternative<halvane::GrantRefused>(outcome)) {
    FUZZ_CHECK(word == "invalid_grant");
  } else if (std::holds_alternative<halvane::NonceDemanded>(outcome)) {
    FUZZ_CHECK(word == "use_dpop_nonce" && brought);
  } else {
    // The converse of the branches above: those two words must not end up as a plain error, except
    // use_dpop_nonce when no readable nonce came with it.
    FUZZ_CHECK(word != "invalid_grant" && !(word == "use_dpop_nonce" && brought));
    check_error(answer, std::get<halvane::BridgeError>(outcome));
  }
  return 0;
}
