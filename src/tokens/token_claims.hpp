#pragma once
// Reads the plan, tier and expiry a seat token carries, to show them to a
// person. The token is not verified: accepting it is the seat's business.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// "plan {plan}, tier {tier}, good for {seconds} more seconds", or nothing when
// the payload is not strict base64url JSON with "morquil"."plan", "tier" and a
// whole-number "exp". Seconds left are 0 once `now_seconds` reaches "exp".
[[nodiscard]] std::optional<std::string> describe_token_claims(std::string_view token,
                                                               std::uint64_t now_seconds);

}  // namespace halvane
