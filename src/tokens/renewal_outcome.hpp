#pragma once
// What one renewal of the token source gives the call that started it. The
// renewal runs as a task of its own and always delivers; the call only waits
// for it and may stop waiting (it was cancelled). The renewal can see that,
// so that it stops at the first step where stopping loses nothing.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "base/bridge_error.hpp"

namespace halvane {

class RenewalOutcome {
 public:
  using Result = std::expected<std::string, BridgeError>;

  explicit RenewalOutcome(const asio::any_io_executor& executor) : ready_(executor, 1) {}
  RenewalOutcome(const RenewalOutcome&) = delete;
  RenewalOutcome& operator=(const RenewalOutcome&) = delete;

  // Once, from any thread: the renewal's result, or what it threw.
  void deliver(Result result, std::exception_ptr error = nullptr) noexcept;

  // The one waiter. Honours per-operation cancellation: a cancelled wait
  // gives nothing and leaves the outcome abandoned. Rethrows what the renewal
  // threw. Resumes on the awaiting coroutine's executor.
  [[nodiscard]] asio::awaitable<std::optional<Result>> wait();

  // Whether the waiter has stopped waiting. Any thread.
  [[nodiscard]] bool abandoned() const noexcept { return abandoned_.load(); }

 private:
  std::mutex mutex_;
  std::optional<Result> result_;  // guarded by mutex_
  std::exception_ptr error_;      // guarded by mutex_
  std::atomic<bool> abandoned_{false};
  // A bare void(error_code) channel does not compile with this Asio, so the
  // signal carries a flag nobody reads.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ready_;
};

}  // namespace halvane
