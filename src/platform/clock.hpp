#pragma once
// Wall-clock time in whole seconds since 1970-01-01 00:00 UTC. Token lifetimes
// and proof times read it through this interface so tests can set the time.
#include <atomic>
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

// A clock that tests set and advance; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start) : now_(start) {}
  [[nodiscard]] std::uint64_t now_seconds() const override { return now_.load(); }
  void set(std::uint64_t t) { now_.store(t); }
  void advance(std::uint64_t s) { now_.fetch_add(s); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace halvane
