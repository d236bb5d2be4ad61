/*
 * Makes a device key from a fresh random pair or from a saved document; both paths end in
 * complete_key. That step writes a new PKCS#8 document, loads the signer from those bytes and
 * builds the public JWK from the same point, so all parts come from one scalar and point. The
 * accessors give references into Impl, so a caller must hold the key for as long as it uses them.
 */
#include "device/device_key.hpp"

#include <array>

#include "base/base64.hpp"
#include "device/pkcs8_writer.hpp"
#include "platform/p256_scalar.hpp"

namespace halvane {

class DeviceKey::Impl {
 public:
  Impl(SecretBytes pkcs8, std::string jwk, P256SigningKey signer)
      : pkcs8_(std::move(pkcs8)),
        jwk_(std::move(jwk)),
        // The one JSON object whose member order is fixed rather than sorted.
        proof_header_(
            base64url_encode(as_bytes(R"({"typ":"dpop+jwt","alg":"ES256","jwk":)" + jwk_ + "}"))),
        signer_(std::move(signer)) {}

  SecretBytes pkcs8_;
  std::string jwk_;
  // Must stay declared after jwk_: members are initialised in declaration order, and the header is
  // built from the member jwk_, since the parameter of that text has already been moved from.
  std::string proof_header_;
  P256SigningKey signer_;
};

DeviceKey::DeviceKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the whole type to delete it.
DeviceKey::~DeviceKey() = default;
const SecretBytes& DeviceKey::pkcs8() const {
  return impl_->pkcs8_;
}
const std::string& DeviceKey::public_jwk_json() const {
  return impl_->jwk_;
}
const std::string& DeviceKey::dpop_proof_header() const {
  return impl_->proof_header_;
}

std::expected<Es256Signature, std::string> DeviceKey::sign_es256(
    std::span<const std::uint8_t> message) const {
  return impl_->signer_.sign(message);
}

namespace {

using Scalar = std::span<const std::uint8_t, kP256ScalarSize>;

std::string jwk_json(const P256Point& q) {
  // One leading byte comes first, then x in bytes 1 to 32 and y in bytes 33 to 64. Both are
  // encoded at full width, leading zeros included.
  const std::span<const std::uint8_t> point(q);
  return R"({"kty":"EC","crv":"P-256","x":")" + base64url_encode(point.subspan(1, 32)) +
         R"(","y":")" + base64url_encode(point.subspan(33, 32)) + R"("})";
}

std::expected<DeviceKeyPtr, std::string> complete_key(Scalar k, const P256Point& q) {
  auto der = write_p256_pkcs8(k, q);
  if (!der) return std::unexpected(std::move(der.error()));
  auto signer = P256SigningKey::from_pkcs8(der->bytes());
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto impl = std::make_unique<DeviceKey::Impl>(std::move(*der), jwk_json(q), std::move(*signer));
  return std::make_shared<const DeviceKey>(std::move(impl));
}

}  // namespace

std::expected<DeviceKeyPtr, std::string> generate_device_key() {
  auto pair = generate_p256_key_pair();
  if (!pair) return std::unexpected(std::move(pair.error()));
  return complete_key(Scalar(pair->scalar.data(), kP256ScalarSize), pair->point);
}

std::expected<DeviceKeyPtr, std::string> read_device_key(std::span<const std::uint8_t> pkcs8) {
  const auto key = read_p256_pkcs8(pkcs8);
  if (!key) return std::unexpected(std::string(kKeyNotReadable));
  const Scalar scalar(key->scalar.data(), kP256ScalarSize);
  if (!p256_scalar_in_range(scalar)) return std::unexpected(std::string(kKeyNotReadable));
  // The point the document carries is used once it is shown to be the
  // scalar's: not every platform can compute it from the scalar alone, and a
  // document whose two halves disagree is damaged.
  if (key->public_point) {
    const auto matches = p256_pair_matches(scalar, *key->public_point);
    // A check that could not run passes on its own error; only a real mismatch counts as an
    // unreadable key.
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(std::string(kKeyNotReadable));
    return complete_key(scalar, *key->public_point);
  }
  auto point = p256_public_point(scalar);
  if (!point) return std::unexpected(std::move(point.error()));
  // The call can succeed and still hold no point, so the optional inside is tested before the
  // double dereference below.
  if (!point->has_value()) return std::unexpected(std::string(kKeyHasNoPublicPoint));
  return complete_key(scalar, **point);
}

}  // namespace halvane
