#pragma once
// The renewals of one token source that are under way. A renewal rotates the
// sign-in's refresh token at the sign-in service and saves the new one; the
// process must not end between the two, so `serve` closes this count and
// waits for it before it ends.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <mutex>

#include "platform/doorbell.hpp"

namespace halvane {

class RenewalsInFlight {
 public:
  explicit RenewalsInFlight(const asio::any_io_executor& executor) : idle_(executor) {}
  RenewalsInFlight(const RenewalsInFlight&) = delete;
  RenewalsInFlight& operator=(const RenewalsInFlight&) = delete;

  // Counts one more renewal, or gives false once closed. Any thread.
  [[nodiscard]] bool try_start();
  // One renewal has ended. Any thread.
  void finished() noexcept;

  // Lets no renewal start any more and completes once none is under way.
  // One caller.
  [[nodiscard]] asio::awaitable<void> close_and_wait();

 private:
  std::mutex mutex_;
  std::size_t running_ = 0;  // guarded by mutex_
  bool closed_ = false;      // guarded by mutex_
  // Rung when the count drops to zero; the waiter checks the count again.
  Doorbell idle_;
};

}  // namespace halvane
