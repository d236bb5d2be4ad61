#include "tokens/device_answers.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "base/saturating_add.hpp"
#include "base/secret_json_reader.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::uint64_t kMaxInterval = 60;
// The issuer's seconds are held to this, far beyond any real code's life, so
// that no sum, doubling or timer built from them can overflow.
constexpr std::uint64_t kMaxIssuerSeconds = 0xFFFF'FFFF;

std::optional<std::uint64_t> whole_seconds(const SecretJsonObject& object, const char* name) {
  const SecretJsonValue* value = object.find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(value)) return std::min(*u, kMaxIssuerSeconds);
  const auto* v = std::get_if<std::int64_t>(value);
  if (v == nullptr || *v < 0) return std::nullopt;
  return std::min(static_cast<std::uint64_t>(*v), kMaxIssuerSeconds);
}

// Copies a member that holds no secret; empty when it is missing or not text.
std::string plain_text(const SecretJsonObject& object, const char* name) {
  const SecretString* text = object.text(name);
  return text != nullptr ? std::string(text->view()) : std::string();
}

// The answer's members named in `wanted` (none when it is not a JSON object).
// The body, which may hold the device code or a refresh token, is wiped here,
// so that no way out of the flow leaves it behind.
SecretJsonObject take_answer(HttpResponse& response,
                             std::initializer_list<std::string_view> wanted) {
  auto read = read_secret_json(response.body, wanted);
  wipe_string(response.body);
  return read ? std::move(*read) : SecretJsonObject();
}

// The current interval may have grown from the issuer's own: doubling it must
// not wrap round to a short one.
std::uint64_t doubled(std::uint64_t interval) {
  return interval >= kMaxInterval / 2 ? kMaxInterval : interval * 2;
}

std::string refused_code(const SecretJsonObject& answer, std::uint16_t status,
                         const std::string& client_name) {
  const bool named = answer.text("error") != nullptr;
  const std::string reason = named ? plain_text(answer, "error") : "no reason given";
  if (named && reason == "invalid_client") {
    return "the issuer does not take an agent called " + client_name;
  }
  return "the issuer gave no code (HTTP " + std::to_string(status) + ", " + reason + ")";
}

}  // namespace

std::expected<DeviceCode, std::string> read_device_code(HttpResponse answer,
                                                        const std::string& client_name) {
  SecretJsonObject value =
      take_answer(answer, {"device_code", "error", "expires_in", "interval", "user_code",
                           "verification_uri", "verification_uri_complete"});
  if (answer.status != 200) return Failure(refused_code(value, answer.status, client_name));
  for (const char* member : {"device_code", "user_code", "verification_uri"}) {
    if (value.text(member) == nullptr) return Failure("the issuer's answer is missing its codes");
  }
  DeviceCode code;
  code.device_code = std::move(*value.text("device_code"));
  code.user_code = plain_text(value, "user_code");
  code.link = value.text("verification_uri_complete") != nullptr
                  ? plain_text(value, "verification_uri_complete")
                  : plain_text(value, "verification_uri");
  code.expires_in = whole_seconds(value, "expires_in").value_or(600);
  code.interval = std::max<std::uint64_t>(whole_seconds(value, "interval").value_or(5), 1);
  return code;
}

PollStep judge_poll(std::expected<HttpResponse, HttpFailure> sent, std::uint64_t interval) {
  if (!sent) return {doubled(interval), std::nullopt, std::nullopt};
  SecretJsonObject answer = take_answer(*sent, {"error", "interval", "refresh_token", "resource"});
  if (sent->status == 200) {
    SecretString* refresh_token = answer.text("refresh_token");
    if (refresh_token == nullptr || answer.text("resource") == nullptr) {
      return {std::nullopt, std::nullopt, "the issuer's answer carried no refresh token or seat"};
    }
    Confirmed done{std::move(*refresh_token), plain_text(answer, "resource")};
    return {std::nullopt, std::move(done), std::nullopt};
  }
  const std::string error = plain_text(answer, "error");
  if (error == "authorization_pending") return {interval, std::nullopt, std::nullopt};
  if (error == "slow_down") {
    const auto asked = whole_seconds(answer, "interval");
    return {std::max(saturating_add(interval, 5), asked.value_or(0)), std::nullopt, std::nullopt};
  }
  if (error == "access_denied")
    return {std::nullopt, std::nullopt, "the person said no; nothing was kept"};
  if (error == "expired_token") {
    return {std::nullopt, std::nullopt, "the code ran out before it was confirmed; run this again"};
  }
  if (sent->status == 429 || sent->status == 503)
    return {doubled(interval), std::nullopt, std::nullopt};
  return {std::nullopt, std::nullopt,
          "the issuer stopped the sign-in (HTTP " + std::to_string(sent->status) + ", " +
              (error.empty() ? std::string("no reason given") : error) + ")"};
}

std::chrono::seconds poll_wait(std::uint64_t interval) noexcept {
  // The timer counts in the steady clock's units; a longer wait would
  // overflow into the past and poll at once.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
  const auto longest = static_cast<std::uint64_t>(kLongest.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(interval, longest)));
}

bool code_ran_out(std::uint64_t elapsed, std::uint64_t interval, std::uint64_t lifetime) noexcept {
  return elapsed > saturating_add(interval, lifetime);
}

}  // namespace halvane
