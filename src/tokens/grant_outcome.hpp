#pragma once
// What one token request at the issuer's token endpoint comes to.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bridge_error.hpp"
#include "platform/secret_string.hpp"

namespace halvane {

// A seat token as the issuer granted it, sent to the seat unchanged.
struct SeatToken {
  std::string access_token;
  std::uint64_t expires_at = 0;  // whole seconds since 1970-01-01 UTC
  // A refresh token the answer brought besides (a non-empty string): an
  // issuer that rotates has spent the one sent.
  std::optional<SecretString> refresh_token;
};

// The issuer answered "invalid_grant": the caller words the error, since it
// depends on the kind of sign-in.
struct GrantRefused {};

// The issuer answered "use_dpop_nonce" with a new nonce, which is already
// remembered for the next proof.
struct NonceDemanded {};

// Granted, one of the two signals, or failed with a complete error.
using GrantOutcome = std::variant<SeatToken, GrantRefused, NonceDemanded, BridgeError>;

}  // namespace halvane
