/*
 * Turns the issuer's HTTP answers during a device sign-in into values the polling flow can act on,
 * without doing any network work or waiting itself. One answer yields the device code with its
 * link, lifetime and first interval. Each later poll answer is then judged into a next interval, a
 * confirmed sign-in or a final message. The interval is passed in and handed back, so the caller
 * carries it from poll to poll and no state is kept here.
 */
#include "app/device_answers.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/saturating_add.hpp"

namespace halvane {
namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;

constexpr std::uint64_t kMaxInterval = 60;

// Takes only non-negative integers: 5 is read, while -5, 5.0 and "5" count as absent, so the
// caller's default applies.
std::optional<std::uint64_t> whole_seconds(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string string_member(const json& value, const char* name) {
  if (!value.is_object()) return {};
  const auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Moves a secret out of a parsed answer and wipes the parser's copy.
SecretString take_secret(json& value, const char* name) {
  // Both at() and get_ref() throw on a missing or non-string member, so callers check the member
  // first.
  auto& text = value.at(name).get_ref<std::string&>();
  SecretString secret{std::string_view(text)};
  wipe_string(text);
  return secret;
}

// A body that does not parse becomes null, which is why callers test is_object() before looking up
// members.
json body_json(const HttpResponse& response) {
  auto parsed = parse_json(response.body);
  return parsed ? std::move(*parsed) : json();
}

// The issuer chooses the interval, so it may be near the top of 64 bits:
// doubling it must not wrap round to a short one.
std::uint64_t doubled(std::uint64_t interval) {
  // Compared before multiplying, so the product cannot overflow: 29 gives 58, 30 and above give
  // 60.
  return interval >= kMaxInterval / 2 ? kMaxInterval : interval * 2;
}

std::string refused_code(const json& answer, std::uint16_t status, const std::string& client_name) {
  // contains() must come first, because operator[] on a const object requires the key to exist.
  const bool named = answer.is_object() && answer.contains("error") && answer["error"].is_string();
  const std::string reason = named ? answer["error"].get<std::string>() : "no reason given";
  if (named && reason == "invalid_client") {
    return "the issuer does not take an agent called " + client_name;
  }
  return "the issuer gave no code (HTTP " + std::to_string(status) + ", " + reason + ")";
}

}  // namespace

std::expected<DeviceCode, std::string> read_device_code(const HttpResponse& answer,
                                                        const std::string& client_name) {
  json value = body_json(answer);
  if (answer.status != 200) return Failure(refused_code(value, answer.status, client_name));
  // All three are checked before any is taken, so the lookups below cannot throw.
  for (const char* member : {"device_code", "user_code", "verification_uri"}) {
    if (!value.is_object() || !value.contains(member) || !value[member].is_string()) {
      return Failure("the issuer's answer is missing its codes");
    }
  }
  DeviceCode code;
  code.device_code = take_secret(value, "device_code");
  code.user_code = value["user_code"].get<std::string>();
  const auto complete = value.find("verification_uri_complete");
  code.link = complete != value.end() && complete->is_string()
                  ? complete->get<std::string>()
                  : value["verification_uri"].get<std::string>();
  code.expires_in = whole_seconds(value, "expires_in").value_or(600);
  // A missing interval becomes 5 and a zero becomes 1, so polls always have a pause between them.
  code.interval = std::max<std::uint64_t>(whole_seconds(value, "interval").value_or(5), 1);
  return code;
}

// Exactly one of the three slots is filled: the interval to wait before polling again, the
// confirmed sign-in, or the message that ends it. A request that got no answer is retried at a
// longer interval.
PollStep judge_poll(const std::expected<HttpResponse, HttpFailure>& sent, std::uint64_t interval) {
  if (!sent) return {doubled(interval), std::nullopt, std::nullopt};
  json answer = body_json(*sent);
  if (sent->status == 200) {
    const auto has_string = [&answer](const char* name) {
      return answer.is_object() && answer.contains(name) && answer[name].is_string();
    };
    if (!has_string("refresh_token") || !has_string("resource")) {
      // The token is dropped here, so its parsed copy is wiped before the failure is returned.
      if (has_string("refresh_token")) wipe_string(answer["refresh_token"].get_ref<std::string&>());
      return {std::nullopt, std::nullopt, "the issuer's answer carried no refresh token or seat"};
    }
    Confirmed done{take_secret(answer, "refresh_token"), answer["resource"].get<std::string>()};
    return {std::nullopt, std::move(done), std::nullopt};
  }
  const std::string error = string_member(answer, "error");
  if (error == "authorization_pending") return {interval, std::nullopt, std::nullopt};
  if (error == "slow_down") {
    // The longer wait wins: at interval 5, an asked 20 gives 20, but an asked 3 gives 10.
    const auto asked = answer.is_object() ? whole_seconds(answer, "interval") : std::nullopt;
    return {std::max(saturating_add(interval, 5), asked.value_or(0)), std::nullopt, std::nullopt};
  }
  if (error == "access_denied")
    return {std::nullopt, std::nullopt, "the person said no; nothing was kept"};
  if (error == "expired_token") {
    return {std::nullopt, std::nullopt, "the code ran out before it was confirmed; run this again"};
  }
  // Reached only when the body named none of the errors above; other statuses, such as 500, end
  // the sign-in.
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
  // Allows one interval beyond the lifetime: with 5 and 600, 605 seconds is still in time and 606
  // is not.
  return elapsed > saturating_add(interval, lifetime);
}

}  // namespace halvane
