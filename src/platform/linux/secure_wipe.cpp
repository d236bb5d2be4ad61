#include <string.h>

#include "platform/secret_string.hpp"

namespace halvane {

void wipe_bytes(void* p, std::size_t n) noexcept {
  // glibc's explicit_bzero is its vectorised memset behind a compiler
  // barrier: the same guarantee as OPENSSL_cleanse, which clears a word at a
  // time. Every block libcurl frees passes through here, many per request.
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

}  // namespace halvane
