#pragma once
// Adding a lifetime or a margin to a time in whole seconds.
#include <cstdint>
#include <limits>

namespace halvane {

// a + b, or the largest 64-bit value when the sum does not fit: an absurd
// lifetime ends at the end of time instead of wrapping into the past.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace halvane
