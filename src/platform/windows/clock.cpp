/*
 * Turns the Windows system clock into whole seconds since 1970-01-01 UTC, dropping the fraction.
 */
#include "platform/clock.hpp"

#include <windows.h>

namespace halvane {

std::uint64_t SystemClock::now_seconds() const {
  // FILETIME counts 100 ns intervals since 1601-01-01 00:00 UTC.
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::uint64_t kSeconds1601To1970 = 11'644'473'600;
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const std::uint64_t seconds = ticks / kTicksPerSecond;
  // A clock set before 1970 gives 0, since the unsigned subtraction would wrap to a huge value.
  return seconds < kSeconds1601To1970 ? 0 : seconds - kSeconds1601To1970;
}

}  // namespace halvane
