#include "serve/doorbell.hpp"

#include <asio/use_awaitable.hpp>

namespace halvane {

void Doorbell::ring() noexcept {
  try {
    // A full channel already holds a ring, which is all a waiter needs.
    (void)channel_.try_send(asio::error_code{}, true);
  } catch (...) {
  }
}

asio::awaitable<void> Doorbell::wait() { (void)co_await channel_.async_receive(asio::use_awaitable); }

}  // namespace halvane
