#pragma once
// A wake-up signal between threads: any thread rings, one coroutine waits.
// Rings do not queue up: ringing an unanswered bell again is a no-op, so a
// waiter must re-check its own condition after every wake-up (a wake-up may
// be left over from an earlier ring). The one hand-off primitive below every
// other (OneShot, the counts of tasks and renewals under way).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace halvane {

class Doorbell {
 public:
  explicit Doorbell(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  // Thread-safe; never waits.
  void ring() noexcept;

  // Completes once a ring arrives (at once if one is pending). One waiter at
  // a time; the coroutine resumes on its own executor. A cancelled wait
  // throws, as an awaited Asio operation does.
  [[nodiscard]] asio::awaitable<void> wait();
  // The same, but a cancelled wait gives false instead of throwing.
  [[nodiscard]] asio::awaitable<bool> wait_unless_cancelled();

 private:
  // A bare void(error_code) channel does not compile with this Asio (its
  // traits are ambiguous), so the ring carries a flag nobody reads.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace halvane
