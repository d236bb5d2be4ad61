#pragma once
// A clock that tests set and advance; safe to read from any thread.
#include <atomic>
#include <cstdint>

#include "platform/clock.hpp"

namespace halvane::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start) : now_(start) {}
  [[nodiscard]] std::uint64_t now_seconds() const override { return now_.load(); }
  void set(std::uint64_t t) { now_.store(t); }
  void advance(std::uint64_t s) { now_.fetch_add(s); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace halvane::test
