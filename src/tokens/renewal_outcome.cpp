/*
 * Passes one result from a renewal to its waiter: the value travels under the mutex, and the
 * channel only signals it.
 */
#include "tokens/renewal_outcome.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace halvane {

void RenewalOutcome::deliver(Result result, std::exception_ptr error) noexcept {
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    error_ = std::move(error);
  }
  // Signalled after storing, so the woken waiter finds the result; the channel's one slot holds a
  // signal sent before the wait begins.
  try {
    (void)ready_.try_send(asio::error_code{}, true);
  } catch (...) {
  }
}

asio::awaitable<std::optional<RenewalOutcome::Result>> RenewalOutcome::wait() {
  asio::error_code ec;
  (void)co_await ready_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    abandoned_ = true;
    co_return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (error_) std::rethrow_exception(error_);
  co_return std::move(result_);
}

}  // namespace halvane
