#include "serve/request_tasks.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <utility>
#include <vector>

namespace halvane {

namespace detail {

struct TaskControl {
  explicit TaskControl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  // Both touched only on the strand once the task has been started.
  asio::cancellation_signal signal;
  bool ended = false;
};

struct TaskSet {
  explicit TaskSet(const asio::any_io_executor& executor) : workers(executor), idle(executor) {}

  asio::any_io_executor workers;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskControl>> live;
  std::uint64_t next_key = 0;
  bool aborted = false;
  Doorbell idle;  // rung whenever the last running task ends
};

}  // namespace detail

namespace {

void task_ended(detail::TaskSet& set, std::uint64_t key) {
  bool now_idle = false;
  {
    std::lock_guard lock(set.mutex);
    set.live.erase(key);
    now_idle = set.live.empty();
  }
  if (now_idle) set.idle.ring();
}

void emit_cancel(const std::shared_ptr<detail::TaskControl>& control) {
  // The signal belongs to the task's strand; emitting from here would race
  // the task installing its next wait.
  asio::post(control->strand, [control] {
    if (!control->ended) control->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

void CancelHandle::cancel() const {
  if (auto control = control_.lock()) emit_cancel(control);
}

RequestTasks::RequestTasks(const asio::any_io_executor& workers)
    : set_(std::make_shared<detail::TaskSet>(workers)) {}

CancelHandle RequestTasks::spawn(asio::awaitable<void> task) {
  auto control = std::make_shared<detail::TaskControl>(asio::make_strand(set_->workers));
  bool aborted = false;
  {
    // Held across co_spawn so that abort() cannot emit on the signal while
    // co_spawn is still connecting its slot on this thread.
    std::lock_guard lock(set_->mutex);
    aborted = set_->aborted;
    const std::uint64_t key = set_->next_key++;
    set_->live.emplace(key, control);
    auto on_end = [set = set_, control, key](const std::exception_ptr&) {
      control->ended = true;
      task_ended(*set, key);
      // co_spawn may still be unwinding the task, whose cancellation state
      // lives in the signal's slot: release the control on a later turn.
      asio::post(control->strand, [control] {});
    };
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(),
                                                asio::bind_executor(control->strand, on_end)));
  }
  if (aborted) emit_cancel(control);
  return CancelHandle(control);
}

std::size_t RequestTasks::running() const {
  std::lock_guard lock(set_->mutex);
  return set_->live.size();
}

void RequestTasks::abort() {
  std::vector<std::shared_ptr<detail::TaskControl>> victims;
  {
    std::lock_guard lock(set_->mutex);
    set_->aborted = true;
    victims.reserve(set_->live.size());
    for (const auto& entry : set_->live) victims.push_back(entry.second);
  }
  for (const auto& control : victims) emit_cancel(control);
}

asio::awaitable<void> RequestTasks::drain(std::chrono::steady_clock::duration grace) {
  co_await wait_until_idle(std::chrono::steady_clock::now() + grace);
  abort();
  co_await wait_until_idle(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<void> RequestTasks::wait_until_idle(
    std::chrono::steady_clock::time_point deadline) {
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (bounded) {
    // The deadline rings the same bell as the last task ending; the loop
    // below tells the two apart.
    timer.expires_at(deadline);
    timer.async_wait([set = set_](const asio::error_code& error) {
      if (!error) set->idle.ring();
    });
  }
  while (running() > 0 && (!bounded || std::chrono::steady_clock::now() < deadline)) {
    co_await set_->idle.wait();
  }
  timer.cancel();
}

}  // namespace halvane
