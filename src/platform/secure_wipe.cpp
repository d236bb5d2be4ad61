/*
 * Wipes through libcrypto's cleanse; a null pointer or zero length does nothing.
 */
#include <openssl/crypto.h>

#include "platform/secret_string.hpp"

namespace halvane {

void wipe_bytes(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace halvane
