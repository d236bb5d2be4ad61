/*
 * Implements the coroutine lock as a flag and a queue of suspended callers, both in a State shared
 * by the mutex, its guards and pending waits. lock() tries the flag first and queues only when it
 * is taken. A queued caller leaves the queue by unlock(), which hands it the lock, or by cancel(),
 * which gives it an error. Whichever removes it under the state's mutex completes it, so that
 * happens once.
 */
#include "platform/async_mutex.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace halvane {

namespace {

// One suspended lock() call; completing it resumes that task on its own
// executor, never inline on the thread that released the lock.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
};

// Keeps the handler's executor busy through the work guard; without it, a run loop with nothing
// else to do could end while the caller is queued.
template <typename Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void complete(std::error_code ec) override {
    auto ex = work.get_executor();
    // Moves the handler away, so complete() may be called only once.
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

// While `locked` is false the queue is empty: callers queue only behind a holder, and unlock()
// clears the flag only when nobody waits.
struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  std::uint64_t next_id = 0;
  std::deque<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;

  void unlock() noexcept {
    // Outlives the block below, so the waiter is completed after the mutex is released.
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard hold(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front().second);
      waiters.pop_front();
    }
    // Ownership passes to `next`: `locked` stays true.
    next->complete({});
  }

  // Finds nothing when unlock() has already taken this waiter; the cancellation then comes too
  // late and has no effect here.
  void cancel(std::uint64_t id) {
    std::unique_ptr<Waiter> gone;
    {
      std::lock_guard hold(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first == id) {
          gone = std::move(it->second);
          waiters.erase(it);
          break;
        }
      }
    }
    if (gone) gone->complete(asio::error::operation_aborted);
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() noexcept {
  // Empties the guard before unlocking, and the temporary keeps the State alive meanwhile, even if
  // the AsyncMutex is gone.
  if (state_) std::exchange(state_, nullptr)->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard hold(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(guard);
  std::error_code ec;
  co_await wait_for_lock(state_, ec);
  if (ec) co_return std::nullopt;
  co_return Guard(state_);
}

// Not a coroutine on purpose: the initiation is a lambda that owns a
// shared_ptr, which may not be built inside a co_await (platform/runtime.hpp).
asio::awaitable<void> AsyncMutex::wait_for_lock(const std::shared_ptr<State>& state,
                                                std::error_code& ec) {
  // Puts a cancelled wait into `ec` instead of throwing, which lock() turns into an empty result.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  return asio::async_initiate<decltype(token), void(std::error_code)>(
      [state](auto handler) {
        // Must be read before the handler is moved into its waiter.
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock hold(state->mutex);
        if (!state->locked) {
          // Released between try_lock() and here.
          state->locked = true;
          hold.unlock();
          HandlerWaiter<decltype(handler)>(std::move(handler)).complete({});
          return;
        }
        // With ids 7 and 8 queued, an unlock removes 7; a late cancel(7) then matches nothing and
        // leaves 8 in place.
        const std::uint64_t id = state->next_id++;
        if (slot.is_connected()) {
          // The slot handler may outlive the lock, so it holds only a weak
          // reference.
          slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = weak.lock()) s->cancel(id);
          });
        }
        state->waiters.emplace_back(
            id, std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler)));
      },
      token);
}

}  // namespace halvane
