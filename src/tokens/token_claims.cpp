/*
 * Turns the middle part of a dotted token into one line of text for a person. The token is cut,
 * base64url-decoded, parsed and checked member by member, and the first step that fails ends the
 * call with nothing. No state is kept between calls, and the current time comes from the caller.
 */
#include "tokens/token_claims.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_text.hpp"

namespace halvane {
namespace {

// Both "a.b.c" and "a.b" give "b": with no second dot, find returns npos and substr takes the
// whole rest.
std::optional<std::string_view> payload_part(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = token.substr(first + 1);
  return rest.substr(0, rest.find('.'));
}

const nlohmann::json* string_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return (it != object.end() && it->is_string()) ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> describe_token_claims(std::string_view token,
                                                 std::uint64_t now_seconds) {
  const auto part = payload_part(token);
  if (!part) return std::nullopt;
  const auto bytes = base64url_decode(*part);
  if (!bytes) return std::nullopt;
  const auto claims =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object()) return std::nullopt;

  const auto morquil = claims->find("morquil");
  if (morquil == claims->end() || !morquil->is_object()) return std::nullopt;
  const auto* plan = string_member(*morquil, "plan");
  const auto* tier = string_member(*morquil, "tier");
  if (plan == nullptr || tier == nullptr) return std::nullopt;
  const auto exp = claims->find("exp");
  // A negative whole number parses as signed; only unsigned integers count.
  if (exp == claims->end() || !exp->is_number_unsigned()) return std::nullopt;

  const auto expiry = exp->get<std::uint64_t>();
  // Compared before subtracting because both are unsigned: with an expiry of 100 and a time of 130
  // the difference would wrap to a huge number instead of 0.
  const std::uint64_t left = expiry > now_seconds ? expiry - now_seconds : 0;
  return "plan " + plan->get<std::string>() + ", tier " + tier->get<std::string>() + ", good for " +
         std::to_string(left) + " more seconds";
}

}  // namespace halvane
