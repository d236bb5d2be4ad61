#pragma once
// The program's P-256 key: its PKCS#8 document (what is saved), the signing
// key, and its public JSON Web Key. Read-only once made; shared by everything
// that signs during one command, from any thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/secret_string.hpp"

namespace halvane {

class DeviceKey;
using DeviceKeyPtr = std::shared_ptr<const DeviceKey>;

inline constexpr std::string_view kKeyNotReadable = "the saved key is not readable";
inline constexpr std::string_view kKeyHasNoPublicPoint = "the new key has no public point";

// A new key whose scalar comes from the OS random source, uniform below the
// group order.
[[nodiscard]] std::expected<DeviceKeyPtr, std::string> generate_device_key();
// Any valid P-256 PKCS#8 document; anything else, a public point in it that
// is not its scalar's included, gives kKeyNotReadable. The
// key keeps the document it writes anew, not the bytes read. The caller keeps
// (and wipes) its own buffer.
[[nodiscard]] std::expected<DeviceKeyPtr, std::string> read_device_key(
    std::span<const std::uint8_t> pkcs8);

class DeviceKey {
 public:
  class Impl;
  explicit DeviceKey(std::unique_ptr<Impl> impl);
  ~DeviceKey();
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  // The 138-byte PKCS#8 document; wiped when the key is released.
  [[nodiscard]] const SecretBytes& pkcs8() const;
  // {"kty":"EC","crv":"P-256","x":...,"y":...} in exactly that member order.
  [[nodiscard]] const std::string& public_jwk_json() const;

  // The protected header of this key's DPoP proofs, base64url-encoded:
  // {"typ":"dpop+jwt","alg":"ES256","jwk":<public_jwk_json>}. It names only
  // the key, so it is made once rather than for every proof.
  [[nodiscard]] const std::string& dpop_proof_header() const;
  // ES256 over `message` (r || s). Takes no lock; many threads may sign at once.
  [[nodiscard]] std::expected<Es256Signature, std::string> sign_es256(
      std::span<const std::uint8_t> message) const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane
