#include "serve/request_tasks.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace halvane {
namespace {

using namespace std::chrono_literals;

struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};  // reached the end of the body
  std::atomic<int> aborted{0};   // stopped at a wait
};

asio::awaitable<void> wait_then_finish(Probe& probe, std::chrono::milliseconds wait) {
  ++probe.started;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    ++probe.aborted;
    throw;
  }
  ++probe.finished;
}

// Spins without waiting, then finishes: a cancellation cannot stop it.
asio::awaitable<void> busy_then_finish(Probe& probe, std::atomic<bool>& release) {
  ++probe.started;
  while (!release) std::this_thread::yield();
  ++probe.finished;
  co_return;
}

asio::awaitable<void> throw_at_once() {
  throw std::runtime_error("a bug in a task");
  co_return;
}

// Runtime::run needs a value.
asio::awaitable<bool> drain_all(RequestTasks& tasks, std::chrono::milliseconds grace) {
  co_await tasks.drain(grace);
  co_return true;
}

TEST(RequestTasksTest, CancelStopsATaskAtItsWaitAndLateCancelsDoNothing) {
  Runtime runtime;
  RequestTasks tasks(runtime.worker_executor());
  Probe waiting;
  Probe quick;
  Probe unstarted;
  tasks.spawn(wait_then_finish(unstarted, 60s)).cancel();
  auto stuck = tasks.spawn(wait_then_finish(waiting, 60s));
  auto done = tasks.spawn(wait_then_finish(quick, 0ms));
  while (waiting.started == 0) std::this_thread::yield();
  // Cancelled from threads other than the spawner's, as the loop and the
  // tasks themselves will.
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { stuck.cancel(); });
  for (auto& t : cancellers) t.join();
  (void)runtime.run(drain_all(tasks, 30s));
  done.cancel();
  CancelHandle{}.cancel();
  EXPECT_EQ(unstarted.finished.load(), 0);  // it may not even have started
  EXPECT_EQ(waiting.aborted.load(), 1);
  EXPECT_EQ(waiting.finished.load(), 0);
  EXPECT_EQ(quick.finished.load(), 1);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(RequestTasksTest, ATaskPastItsLastWaitRunsToItsEnd) {
  Runtime runtime;
  RequestTasks tasks(runtime.worker_executor());
  Probe probe;
  std::atomic<bool> release{false};
  auto handle = tasks.spawn(busy_then_finish(probe, release));
  while (probe.started == 0) std::this_thread::yield();
  handle.cancel();
  release = true;
  (void)runtime.run(drain_all(tasks, 30s));
  EXPECT_EQ(probe.finished.load(), 1);
}

TEST(RequestTasksTest, DrainWaitsWithinGraceThenAbortsTheRest) {
  Runtime runtime;
  RequestTasks tasks(runtime.worker_executor());
  Probe short_tasks;
  Probe long_tasks;
  for (int i = 0; i < 3; ++i) {
    (void)tasks.spawn(wait_then_finish(short_tasks, 50ms));
    (void)tasks.spawn(wait_then_finish(long_tasks, 60s));
  }
  (void)tasks.spawn(throw_at_once());
  (void)runtime.run(drain_all(tasks, 1500ms));
  EXPECT_EQ(short_tasks.finished.load(), 3);
  EXPECT_EQ(long_tasks.aborted.load(), 3);
  EXPECT_EQ(tasks.running(), 0u);

  // After the drain, a late task is cancelled at once.
  Probe late;
  (void)tasks.spawn(wait_then_finish(late, 60s));
  (void)runtime.run(drain_all(tasks, 0ms));
  EXPECT_EQ(late.finished.load(), 0);
}

TEST(RequestTasksTest, HandlesMayOutliveTheRuntime) {
  // The forwarder keeps handles in its own map, which may be dropped after
  // the runtime is gone; a handle must then neither touch nor free it.
  CancelHandle finished;
  CancelHandle never_waited_for;
  Probe probe;
  {
    Runtime runtime;
    RequestTasks tasks(runtime.worker_executor());
    finished = tasks.spawn(wait_then_finish(probe, 0ms));
    (void)runtime.run(drain_all(tasks, 30s));
    never_waited_for = tasks.spawn(wait_then_finish(probe, 60s));
    tasks.abort();
  }
  finished.cancel();
  never_waited_for.cancel();
  EXPECT_EQ(probe.finished.load(), 1);
}

}  // namespace
}  // namespace halvane
