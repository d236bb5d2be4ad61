/*
 * Exercises AsyncMutex for order, cancellation, exceptions and exclusion between threads. The
 * first three tests drive a single-threaded io_context by hand and finish with a try_lock that
 * must succeed, which shows that no guard was left behind. The last one runs its tasks on two
 * thread pools and judges by plain counters.
 */
#include "platform/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace halvane {
namespace {

TEST(AsyncMutexTest, WaitersGetTheLockInOrderAndOnlyOneAtATime) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  int inside = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          EXPECT_TRUE(guard);
          // The count stays raised across the suspension below, so a second task let in meanwhile
          // would read 2 here.
          EXPECT_EQ(++inside, 1);
          order.push_back(i);
          // Give the others a chance to run while the lock is held.
          co_await asio::post(io, asio::use_awaitable);
          --inside;
        },
        asio::detached);
  }
  io.poll();
  // Clears the stopped state poll() may leave when it runs out of work; a stopped context would
  // make the later run() return at once.
  io.restart();
  EXPECT_TRUE(order.empty());
  held.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, ACancelledWaitGivesNothingAndNeverTakesTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal signal;
  // Empty while the task still waits, so a wait that never ended can be told from one that ended
  // without the lock.
  std::optional<bool> cancelled_got_lock;
  bool second_got_lock = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        cancelled_got_lock = guard.has_value();
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Queued behind the wait that gets cancelled: if the release went to that dead entry, this task
  // would never get the lock.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        second_got_lock = guard.has_value();
      },
      asio::detached);
  io.poll();
  io.restart();
  // Coroutines started by co_spawn react by default to terminal cancellation only.
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  io.restart();
  ASSERT_TRUE(cancelled_got_lock.has_value());
  EXPECT_FALSE(*cancelled_got_lock);
  // The lock is still held here, so ending one wait must not let the next one in.
  EXPECT_FALSE(second_got_lock);
  held.reset();
  io.run();
  EXPECT_TRUE(second_got_lock);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, GuardReleasesWhenTheHolderThrows) {
  asio::io_context io;
  AsyncMutex mutex;
  bool thrown = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        // Unwinding the coroutine destroys `guard`, and that alone must free the lock; the handler
        // below receives the exception.
        throw std::runtime_error("boom");
      },
      [&](std::exception_ptr e) { thrown = e != nullptr; });
  io.run();
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(mutex.try_lock());
}

// Tasks from two pools on four threads update plain ints under the lock; a
// lock that let two in would be reported by ThreadSanitizer and lose counts.
TEST(AsyncMutexTest, SerialisesTasksAcrossThreadsAndExecutors) {
  asio::thread_pool a(2);
  asio::thread_pool b(2);
  AsyncMutex mutex;
  int counter = 0;
  int inside = 0;
  int overlaps = 0;
  constexpr int kTasks = 200;
  std::atomic<int> done = 0;
  std::promise<void> all_done;
  for (int i = 0; i < kTasks; ++i) {
    auto& pool = (i % 2 == 0) ? a : b;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (++inside != 1) ++overlaps;
          // Suspends with the lock held and resumes on the task's own pool, possibly on its other
          // thread, while tasks of both pools compete for the lock.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ++counter;
          --inside;
        },
        [&](std::exception_ptr) {
          // Handlers run on several threads, hence the atomic; just one of them sees the count
          // reach 200, so the promise is set once.
          if (++done == kTasks) all_done.set_value();
        });
  }
  all_done.get_future().wait();
  // The joins end the pools' threads before the plain ints are read.
  a.join();
  b.join();
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace halvane
