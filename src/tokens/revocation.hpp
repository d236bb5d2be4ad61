#pragma once
// Token revocation at the issuer: ends a device sign-in's refresh token.
#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "platform/trust_bundle.hpp"

namespace halvane {

// Asks the issuer (without trailing "/") to revoke the refresh token that
// `client_id` holds; whether it answered 2xx. With a bundle, its certificates
// are the only trust anchors.
[[nodiscard]] asio::awaitable<bool> revoke_refresh_token(const std::optional<TrustBundle>& bundle,
                                                         std::string_view issuer,
                                                         std::string_view client_id,
                                                         std::string_view refresh_token);

}  // namespace halvane
