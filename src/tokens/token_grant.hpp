#pragma once
// One token request at the issuer: the form bodies of the two grants, the
// request with its DPoP proof, and the remembering of the issuer's nonce.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_key.hpp"
#include "platform/clock.hpp"
#include "platform/https_client.hpp"
#include "platform/secret_string.hpp"
#include "tokens/grant_outcome.hpp"

namespace halvane {

// The token exchange of a sign-in session token for the seat address.
[[nodiscard]] SecretString exchange_form(std::string_view session_token,
                                         std::string_view seat_address);
// The refresh grant of a device sign-in.
[[nodiscard]] SecretString refresh_form(std::string_view refresh_token, std::string_view client_id);

// What the issuer side of the token state keeps for the whole command.
struct IssuerFields {
  std::optional<std::string> token_endpoint;
  std::optional<std::string> nonce;
};

// Who asks and where; everything referenced must outlive the request.
struct GrantParty {
  const DeviceKey& key;
  std::string_view issuer;  // without trailing "/"
  const HttpsClient& client;
  const Clock& clock;
};

// Sends exactly one token request (after the metadata, the first time) and
// never repeats it. `fields` may be changed: the endpoint kept, the nonce
// replaced. The caller holds the lock that guards `fields`. The form is wiped
// once the outcome is known.
[[nodiscard]] asio::awaitable<GrantOutcome> request_seat_token(GrantParty party,
                                                               IssuerFields& fields,
                                                               SecretString form);

}  // namespace halvane
