/*
 * Pairs one connection attempt with one request: claim() reserves the result, settle() signals it
 * through a one-slot channel, and opened() collects it.
 */
#include "platform/connection_ahead.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace halvane {

void ConnectionAhead::settle(std::optional<HttpFailure> failure) noexcept {
  {
    std::lock_guard lock(mutex_);
    // An unclaimed failure is dropped, but the signal below still waits in the channel for a later
    // claimant.
    if (claimed_) failure_ = std::move(failure);
  }
  try {
    (void)settled_.try_send(asio::error_code{}, true);
  } catch (...) {
  }
}

bool ConnectionAhead::claim(const UrlOrigin& origin) noexcept {
  std::lock_guard lock(mutex_);
  if (claimed_ || origin != origin_) return false;
  claimed_ = true;
  return true;
}

asio::awaitable<std::optional<HttpFailure>> ConnectionAhead::opened() {
  asio::error_code ec;
  (void)co_await settled_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HttpFailure{"cancelled", false, {}};
  std::lock_guard lock(mutex_);
  co_return std::move(failure_);
}

}  // namespace halvane
