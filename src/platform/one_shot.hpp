#pragma once
// One value handed from a producer on any thread to the one coroutine that
// waits for it. The producer always delivers; the waiter may stop waiting
// (it was cancelled), and the producer can see that, so that it stops at
// the first step where stopping loses nothing.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/doorbell.hpp"

namespace halvane {

template <typename T>
class OneShot {
  static_assert(std::is_nothrow_move_constructible_v<T>, "delivered under a lock, never throws");

 public:
  explicit OneShot(const asio::any_io_executor& executor) : ready_(executor) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Once, from any thread: the value, or what the producer threw (the
  // completion of a co_spawn gives both). A later delivery is ignored.
  void deliver(T value, std::exception_ptr error = nullptr) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (delivered_) return;
      delivered_ = true;
      value_.emplace(std::move(value));
      error_ = std::move(error);
    }
    ready_.ring();
  }

  // The one waiter; resumes on its own executor. Honours per-operation
  // cancellation: a cancelled wait gives nothing and leaves the shot
  // abandoned. Rethrows what the producer threw.
  [[nodiscard]] asio::awaitable<std::optional<T>> wait() {
    for (;;) {
      if (auto taken = take()) co_return std::move(*taken);
      if (!co_await ready_.wait_unless_cancelled()) {
        abandoned_ = true;
        co_return std::nullopt;
      }
    }
  }

  // Whether the waiter has stopped waiting. Any thread.
  [[nodiscard]] bool abandoned() const noexcept { return abandoned_.load(); }

 private:
  // The delivery, if it has come.
  std::optional<std::optional<T>> take() {
    std::lock_guard lock(mutex_);
    if (!delivered_) return std::nullopt;
    if (error_) std::rethrow_exception(error_);
    return std::optional<std::optional<T>>(std::move(value_));
  }

  std::mutex mutex_;
  bool delivered_ = false;    // guarded by mutex_
  std::optional<T> value_;    // guarded by mutex_
  std::exception_ptr error_;  // guarded by mutex_
  std::atomic<bool> abandoned_{false};
  Doorbell ready_;
};

}  // namespace halvane
