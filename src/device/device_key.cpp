#include "device/device_key.hpp"

#include <array>

#include "base/base64.hpp"
#include "device/pkcs8_writer.hpp"

namespace halvane {

class DeviceKey::Impl {
 public:
  Impl(SecretBytes pkcs8, std::string jwk, P256SigningKey signer)
      : pkcs8_(std::move(pkcs8)), jwk_(std::move(jwk)), signer_(std::move(signer)) {}

  SecretBytes pkcs8_;
  std::string jwk_;
  P256SigningKey signer_;
};

DeviceKey::DeviceKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceKey::~DeviceKey() = default;
const SecretBytes& DeviceKey::pkcs8() const {
  return impl_->pkcs8_;
}
const std::string& DeviceKey::public_jwk_json() const {
  return impl_->jwk_;
}

std::expected<Es256Signature, std::string> DeviceKey::sign_es256(
    std::span<const std::uint8_t> message) const {
  return impl_->signer_.sign(message);
}

namespace {

using Scalar = std::span<const std::uint8_t, kP256ScalarSize>;

constexpr std::array<std::uint8_t, kP256ScalarSize> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// 0 < k < n, computed without branches on the secret: the borrow out of k - n
// says k < n, and OR-ing every byte says k != 0.
bool scalar_in_range(Scalar k) noexcept {
  unsigned borrow = 0;
  unsigned any = 0;
  for (std::size_t i = k.size(); i-- > 0;) {
    const unsigned diff = unsigned{k[i]} - unsigned{kP256Order[i]} - borrow;
    borrow = (diff >> 8) & 1u;
    any |= k[i];
  }
  const unsigned nonzero = (any + 0xFFu) >> 8;
  return (borrow & nonzero) == 1u;
}

std::string jwk_json(const P256Point& q) {
  const std::span<const std::uint8_t> point(q);
  return R"({"kty":"EC","crv":"P-256","x":")" + base64url_encode(point.subspan(1, 32)) +
         R"(","y":")" + base64url_encode(point.subspan(33, 32)) + R"("})";
}

std::expected<DeviceKeyPtr, std::string> complete_key(Scalar k) {
  auto point = p256_public_point(k);
  if (!point) return std::unexpected(std::move(point.error()));
  if (!point->has_value()) return std::unexpected(std::string(kKeyHasNoPublicPoint));
  const P256Point& q = **point;
  auto der = write_p256_pkcs8(k, q);
  if (!der) return std::unexpected(std::move(der.error()));
  auto signer = P256SigningKey::from_pkcs8(der->bytes());
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto impl = std::make_unique<DeviceKey::Impl>(std::move(*der), jwk_json(q), std::move(*signer));
  return std::make_shared<const DeviceKey>(std::move(impl));
}

}  // namespace

std::expected<DeviceKeyPtr, std::string> generate_device_key() {
  // A candidate is rejected with probability about 2^-32; running out of
  // attempts means the random source is broken, not unlucky.
  constexpr int kAttempts = 64;
  SecretBytes k{std::vector<std::uint8_t>(kP256ScalarSize)};
  const Scalar scalar(k.data(), kP256ScalarSize);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto drawn = random_bytes(k.mutable_bytes()); !drawn) {
      return std::unexpected(std::move(drawn.error()));
    }
    if (scalar_in_range(scalar)) return complete_key(scalar);
  }
  return std::unexpected("the random source gave no usable P-256 key");
}

std::expected<DeviceKeyPtr, std::string> read_device_key(std::span<const std::uint8_t> pkcs8) {
  const auto k = read_p256_pkcs8_scalar(pkcs8);
  if (!k) return std::unexpected(std::string(kKeyNotReadable));
  const Scalar scalar(k->data(), kP256ScalarSize);
  if (!scalar_in_range(scalar)) return std::unexpected(std::string(kKeyNotReadable));
  return complete_key(scalar);
}

}  // namespace halvane
