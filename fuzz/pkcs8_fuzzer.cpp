// The device key reader on any bytes: a key it accepts writes our 138-byte
// PKCS#8 form, which reads back as the same key, and it signs.
#include <cstddef>
#include <cstdint>

#include "device/device_key.hpp"
#include "device/pkcs8_writer.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto key = halvane::read_device_key({data, size});
  if (!key) {
    FUZZ_CHECK(key.error() == halvane::kKeyNotReadable);
    return 0;
  }
  const halvane::SecretBytes& written = (*key)->pkcs8();
  FUZZ_CHECK(written.size() == halvane::kP256Pkcs8Size);
  const auto again = halvane::read_device_key(written.bytes());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK((*again)->pkcs8() == written);
  FUZZ_CHECK((*again)->public_jwk_json() == (*key)->public_jwk_json());
  const std::uint8_t message[] = {'h', 'a', 'l', 'v', 'a', 'n', 'e'};
  FUZZ_CHECK((*key)->sign_es256(message).has_value());
  return 0;
}
