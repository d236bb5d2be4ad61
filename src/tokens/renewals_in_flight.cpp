#include "tokens/renewals_in_flight.hpp"

#include <asio/use_awaitable.hpp>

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
  try {
    // A full channel already holds a ring, which is all the waiter needs.
    (void)idle_.try_send(asio::error_code{}, true);
  } catch (...) {
  }
}

asio::awaitable<void> RenewalsInFlight::close_and_wait() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (running_ == 0) co_return;
    }
    (void)co_await idle_.async_receive(asio::use_awaitable);
  }
}

}  // namespace halvane
