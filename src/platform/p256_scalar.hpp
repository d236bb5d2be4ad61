#pragma once
// The range of a P-256 private scalar, shared by the platforms' crypto layers
// and the device key.
#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto.hpp"

namespace halvane {

// The order n of P-256's base point, big-endian.
inline constexpr std::array<std::uint8_t, kP256ScalarSize> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// 0 < k < n, without branches on the secret.
[[nodiscard]] bool p256_scalar_in_range(std::span<const std::uint8_t, kP256ScalarSize> k) noexcept;

}  // namespace halvane
