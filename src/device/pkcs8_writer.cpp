#include "device/pkcs8_writer.hpp"

#include <algorithm>
#include <array>

namespace halvane {
namespace {

// SEQUENCE { INTEGER 0, SEQUENCE { id-ecPublicKey, prime256v1 },
//   OCTET STRING { SEQUENCE { INTEGER 1, OCTET STRING (32) ...
constexpr std::array<std::uint8_t, 36> kBeforeScalar = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86,
    0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
    0x03, 0x01, 0x07, 0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
// ... [1] { BIT STRING (66, no unused bits) ... } } }
constexpr std::array<std::uint8_t, 5> kBeforePoint = {0xA1, 0x44, 0x03, 0x42, 0x00};

static_assert(kBeforeScalar.size() + kP256ScalarSize + kBeforePoint.size() + kP256PointSize ==
              kP256Pkcs8Size);

}  // namespace

std::expected<SecretBytes, std::string> write_p256_pkcs8(
    std::span<const std::uint8_t, kP256ScalarSize> scalar,
    std::span<const std::uint8_t, kP256PointSize> point) {
  if (point[0] != 0x04)
    return std::unexpected("PKCS#8 writer: the public point is not uncompressed");
  // Sized once up front: a vector that grew would leave unwiped copies behind.
  SecretBytes der{std::vector<std::uint8_t>(kP256Pkcs8Size)};
  auto out = der.mutable_bytes().begin();
  out = std::copy(kBeforeScalar.begin(), kBeforeScalar.end(), out);
  out = std::copy(scalar.begin(), scalar.end(), out);
  out = std::copy(kBeforePoint.begin(), kBeforePoint.end(), out);
  std::copy(point.begin(), point.end(), out);
  return der;
}

}  // namespace halvane
