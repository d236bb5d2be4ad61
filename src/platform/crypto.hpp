#pragma once
// The crypto seam: the OS random source, SHA-256 and P-256 ECDSA. Nothing
// above src/platform sees the library behind it. Every function is safe to
// call from any thread; a P256SigningKey may be shared by threads that sign.
// Failures come back as the library's own one-line text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/secret_string.hpp"

namespace halvane {

inline constexpr std::size_t kP256ScalarSize = 32;
inline constexpr std::size_t kP256PointSize = 65;       // 0x04 || X || Y
inline constexpr std::size_t kEs256SignatureSize = 64;  // r || s

using Sha256Digest = std::array<std::uint8_t, 32>;
using P256Point = std::array<std::uint8_t, kP256PointSize>;
using Es256Signature = std::array<std::uint8_t, kEs256SignatureSize>;

// Fills `out` from the OS cryptographic random source.
[[nodiscard]] std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

[[nodiscard]] std::expected<Sha256Digest, std::string> sha256(std::span<const std::uint8_t> bytes);

// A P-256 private scalar k (32 bytes, big-endian, 1 <= k < n) with its
// public point k·G in uncompressed SEC 1 form.
struct P256KeyPair {
  SecretBytes scalar;
  P256Point point{};
};

// A new key pair whose scalar comes from the OS cryptographic random source,
// uniform over 1..n-1.
[[nodiscard]] std::expected<P256KeyPair, std::string> generate_p256_key_pair();

// The uncompressed SEC 1 form of k·G, or nullopt when k·G is the point at
// infinity (k ≡ 0 mod n). The scalar is big-endian. Some platforms can only
// compute it for a key they made themselves, and fail here otherwise; a
// caller that holds the point already checks it with p256_pair_matches.
[[nodiscard]] std::expected<std::optional<P256Point>, std::string> p256_public_point(
    std::span<const std::uint8_t, kP256ScalarSize> scalar);

// Whether `point` is k·G for the scalar k (1 <= k < n): false for any other
// point, on the curve or not. A failure text only when the check itself
// could not be made.
[[nodiscard]] std::expected<bool, std::string> p256_pair_matches(
    std::span<const std::uint8_t, kP256ScalarSize> scalar,
    std::span<const std::uint8_t, kP256PointSize> point);

// What a P-256 PKCS#8 document gives: its scalar (32 bytes, big-endian), and
// the public point it carries in uncompressed form, when it carries one. The
// point is as written in the document, not yet checked against the scalar.
struct P256Pkcs8Key {
  SecretBytes scalar;
  std::optional<P256Point> public_point;
};

// The key of a PKCS#8 PrivateKeyInfo in DER whose algorithm is
// id-ecPublicKey with the named curve prime256v1. Any other key type or
// curve, PEM, trailing bytes or a malformed document is refused.
[[nodiscard]] std::expected<P256Pkcs8Key, std::string> read_p256_pkcs8(
    std::span<const std::uint8_t> der);

// A P-256 private key ready for ES256 signing. Immutable once made; signing
// takes no lock and keeps no state, so one key may sign on many threads.
// The library wipes the private scalar when the key is released.
class P256SigningKey {
 public:
  // Same acceptance rules as read_p256_pkcs8; a document whose public point
  // is not its scalar's may be refused as well.
  [[nodiscard]] static std::expected<P256SigningKey, std::string> from_pkcs8(
      std::span<const std::uint8_t> der);

  P256SigningKey(P256SigningKey&&) noexcept;
  P256SigningKey& operator=(P256SigningKey&&) noexcept;
  ~P256SigningKey();

  // ECDSA over SHA-256(message) with a fresh random nonce; the signature is
  // the 32-byte big-endian r followed by the 32-byte big-endian s.
  [[nodiscard]] std::expected<Es256Signature, std::string> sign(
      std::span<const std::uint8_t> message) const;

 private:
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const noexcept;
  };
  explicit P256SigningKey(std::unique_ptr<Handle, HandleDeleter> handle) noexcept;
  std::unique_ptr<Handle, HandleDeleter> handle_;
};

}  // namespace halvane
