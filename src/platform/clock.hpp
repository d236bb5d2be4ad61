#pragma once
// Wall-clock time in whole seconds since 1970-01-01 00:00 UTC. Token lifetimes
// and proof times read it through this interface so tests can set the time.
#include <cstdint>

namespace halvane {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::uint64_t now_seconds() const = 0;
};

// CLOCK_REALTIME truncated to whole seconds; a time before 1970 gives 0.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::uint64_t now_seconds() const override;
};

}  // namespace halvane
