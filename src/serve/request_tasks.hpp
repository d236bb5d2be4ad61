#pragma once
// The set of tasks started for requests (tool requests, server/discover).
// Each task runs on a strand of its own on the worker threads, so it may be
// cancelled from any thread without racing the task itself.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/doorbell.hpp"

namespace halvane {

namespace detail {
struct TaskControl;
struct TaskSet;
}  // namespace detail

// Stops one request task. Cheap to copy; an empty handle does nothing. It
// does not keep the task's state alive, so it may be kept (and destroyed)
// after the task and even the runtime are gone.
class CancelHandle {
 public:
  CancelHandle() = default;
  explicit CancelHandle(std::weak_ptr<detail::TaskControl> control)
      : control_(std::move(control)) {}

  // Any thread; never waits. The task stops at its next wait (the operation
  // it is waiting for is abandoned) and so queues no reply; a task that no
  // longer waits runs to its end. No effect once the task has ended.
  void cancel() const;

 private:
  std::weak_ptr<detail::TaskControl> control_;
};

class RequestTasks {
 public:
  explicit RequestTasks(const asio::any_io_executor& workers);
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  // Any thread. Starts `task` on a new strand of the workers. Whatever the
  // task throws (a cancelled wait throws operation_aborted) ends the task
  // and is discarded: a task answers only through the reply queue. Finished
  // tasks leave the set by themselves, so nothing needs reaping. After
  // abort(), a new task is cancelled at once.
  CancelHandle spawn(asio::awaitable<void> task);

  // Tasks started and not yet ended.
  [[nodiscard]] std::size_t running() const;

  // The end of the server: waits up to `grace` for the running tasks, then
  // aborts those left and waits until every one has ended. One caller at a
  // time.
  [[nodiscard]] asio::awaitable<void> drain(std::chrono::steady_clock::duration grace);

  // Cancels every running task without waiting for them.
  void abort();

 private:
  [[nodiscard]] asio::awaitable<void> wait_until_idle(
      std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<detail::TaskSet> set_;
};

}  // namespace halvane
