#pragma once
// DPoP proofs (RFC 9449): a compact JWS signed with the device key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_key.hpp"

namespace halvane {

// Header {"typ":"dpop+jwt","alg":"ES256","jwk":{...}} in that order; claims in
// byte order: "ath" (with an access token), "htm", "htu", "iat", "jti",
// "nonce" (with a nonce). Gives the proof text or the signer's failure text.
[[nodiscard]] std::expected<std::string, std::string> sign_dpop_proof(
    const DeviceKey& key, std::string_view method, std::string_view url,
    std::optional<std::string_view> access_token, std::optional<std::string_view> nonce,
    std::uint64_t now_seconds);

// The "ath" claim for an access token: the base64url SHA-256 of its bytes.
[[nodiscard]] std::expected<std::string, std::string> dpop_token_hash(
    std::string_view access_token);

// The same proof, for a caller that sends one access token many times and so
// made its "ath" once with dpop_token_hash.
[[nodiscard]] std::expected<std::string, std::string> sign_dpop_proof_with_token_hash(
    const DeviceKey& key, std::string_view method, std::string_view url,
    std::optional<std::string_view> token_hash, std::optional<std::string_view> nonce,
    std::uint64_t now_seconds);

}  // namespace halvane
