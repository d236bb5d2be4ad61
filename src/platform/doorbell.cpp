#include "platform/doorbell.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace halvane {

void Doorbell::ring() noexcept {
  try {
    // A full channel already holds a ring, which is all a waiter needs.
    (void)channel_.try_send(asio::error_code{}, true);
  } catch (...) {
  }
}

asio::awaitable<void> Doorbell::wait() {
  (void)co_await channel_.async_receive(asio::use_awaitable);
}

asio::awaitable<bool> Doorbell::wait_unless_cancelled() {
  asio::error_code ec;
  (void)co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace halvane
