#pragma once
// Our one written form of a P-256 private key: the PKCS#8 PrivateKeyInfo v1
// (RFC 5958) with id-ecPublicKey + prime256v1, holding a SEC 1 ECPrivateKey
// v1 (RFC 5915) with the scalar, no parameters and the uncompressed public
// point. Its bytes are fixed, so it is written here rather than by a library.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/crypto.hpp"
#include "platform/secret_string.hpp"

namespace halvane {

inline constexpr std::size_t kP256Pkcs8Size = 138;

// The 138-byte document, or the encoder's text when the point is not in
// uncompressed form. The caller owns the result; it is wiped when released.
[[nodiscard]] std::expected<SecretBytes, std::string> write_p256_pkcs8(
    std::span<const std::uint8_t, kP256ScalarSize> scalar,
    std::span<const std::uint8_t, kP256PointSize> point);

}  // namespace halvane
