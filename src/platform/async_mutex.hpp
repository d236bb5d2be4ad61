#pragma once
// A lock for Asio coroutines. A task that waits for it is suspended, never
// blocking its thread; waiters get the lock in the order they asked for it,
// and the lock passes straight from the holder to the next waiter so no late
// comer can take it in between. Usable from tasks on any executor and any
// thread.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace halvane {

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed or moved from; releases it on every path.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the calling task holds the lock. Honours per-operation
  // cancellation while waiting: a cancelled wait gives nothing and the lock
  // is not held. Resumes on the awaiting coroutine's executor.
  [[nodiscard]] asio::awaitable<std::optional<Guard>> lock();
  // The lock at once if it is free.
  [[nodiscard]] std::optional<Guard> try_lock();

 private:
  static asio::awaitable<void> wait_for_lock(const std::shared_ptr<State>& state,
                                             std::error_code& ec);
  std::shared_ptr<State> state_;
};

}  // namespace halvane
