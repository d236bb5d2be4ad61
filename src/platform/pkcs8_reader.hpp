#pragma once
// Reading the P-256 scalar out of a PKCS#8 PrivateKeyInfo in DER with no
// library: the crypto layers whose library takes only raw key material (CNG)
// read it here, by the same acceptance rules as OpenSSL's reading.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/crypto.hpp"

namespace halvane {

// The 32-byte big-endian scalar of a PrivateKeyInfo (version 0 or 1) whose
// algorithm is id-ecPublicKey with the named curve prime256v1 and whose key
// is an ECPrivateKey (version 1) naming no other curve. Any other key type
// or curve, trailing bytes, a scalar longer than 32 bytes once leading zeros
// are dropped, or DER that does not parse is refused, with a one-line reason.
// The ECPrivateKey's public key comes with it when it is an uncompressed
// point; it is not checked against the scalar here.
[[nodiscard]] std::expected<P256Pkcs8Key, std::string> read_pkcs8_p256_key(
    std::span<const std::uint8_t> der);

}  // namespace halvane
