#pragma once
// Watches every heap block the process frees (through free(), which operator
// delete, libcurl and OpenSSL all end in) for a given byte string: a secret
// that is wiped before its memory is released never shows up. The test binary
// supplies its own free() for this, forwarding to the C library's; sanitizer
// builds bring their own allocator, so there the watch is not available.
//
// One watch at a time; blocks freed by realloc() inside the C library are not
// seen.
#include <cstddef>
#include <string_view>

namespace halvane::test {

class FreedMemoryWatch {
 public:
  [[nodiscard]] static bool available() noexcept;

  // Starts watching for `secret` (at most 64 bytes) on every thread.
  explicit FreedMemoryWatch(std::string_view secret) noexcept;
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Freed blocks that still held the secret since the watch started.
  [[nodiscard]] std::size_t hits() const noexcept;
};

}  // namespace halvane::test
