#include "platform/p256_scalar.hpp"

namespace halvane {

// The borrow out of k - n says k < n, and OR-ing every byte says k != 0.
bool p256_scalar_in_range(std::span<const std::uint8_t, kP256ScalarSize> k) noexcept {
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

}  // namespace halvane
