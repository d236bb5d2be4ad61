/*
 * Counts running renewals under a mutex, so that closing can refuse new ones and await the rest.
 */
#include "tokens/renewals_in_flight.hpp"

namespace halvane {

bool RenewalsInFlight::try_start() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++running_;
  return true;
}

void RenewalsInFlight::finished() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (--running_ > 0) return;
  }
  idle_.ring();
}

asio::awaitable<void> RenewalsInFlight::close_and_wait() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Set before the count is read, so from here it can only fall.
      closed_ = true;
      if (running_ == 0) co_return;
    }
    co_await idle_.wait();
  }
}

}  // namespace halvane
