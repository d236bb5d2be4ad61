/*
 * Reads Unix time in whole seconds, giving 0 when the clock fails or stands before 1970.
 */
#include "platform/clock.hpp"

#include <ctime>

namespace halvane {

std::uint64_t SystemClock::now_seconds() const {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace halvane
