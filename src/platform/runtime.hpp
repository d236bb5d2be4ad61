#pragma once
// One asynchronous runtime per command: the command's flow runs on the main
// thread (an io_context driven by run()), spawned tasks run on exactly two
// worker threads or, when asked, on the main thread too, and blocking calls
// (stdin reads, stdout writes, the credential store, the console) run on a
// separate pool and are awaited.
// Destroying a Runtime joins its threads; `serve` instead ends the process
// with _Exit so that a read of standard input still blocked does not hold it.
//
// g++ 12 and co_await, the rule every coroutine here follows: an object
// built member by member (a lambda closure, an aggregate) with a member that
// has a non-trivial destructor is built in a statement of its own and moved
// in, never inside a full-expression that contains co_await, where g++ 12
// destroys it twice; a lambda written inside the co_await captures by
// reference only. tests/unit/co_await_rule_test.cpp shows the fault.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvane {

class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;
  static constexpr int kBlockingThreads = 4;

  // Where worker_executor() runs its tasks.
  enum class Tasks {
    kWorkerThreads,
    // On the main thread with the flow: no wake-up of another thread between
    // reading a request, working on it and writing its reply.
    kMainThread,
  };

  explicit Runtime(Tasks tasks = Tasks::kWorkerThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor worker_executor() {
    if (workers_) return workers_->get_executor();
    return main_.get_executor();
  }
  [[nodiscard]] asio::thread_pool& blocking_pool() { return blocking_; }

  // Drives `flow` to completion on the calling (main) thread and gives its
  // value. An exception escaping the flow is a programming error: terminate.
  template <typename T>
  T run(asio::awaitable<T> flow) {
    std::optional<T> result;
    asio::co_spawn(main_, std::move(flow), [&](const std::exception_ptr& e, T value) {
      if (e) std::terminate();
      result.emplace(std::move(value));
    });
    main_.run();
    main_.restart();
    return std::move(*result);
  }

 private:
  // Only the main thread runs it; handlers it posts to itself then skip the
  // shared queue's lock.
  asio::io_context main_{1};
  std::optional<asio::thread_pool> workers_;
  asio::thread_pool blocking_{kBlockingThreads};
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// with fn's result. fn must not throw. A lambda written inside the co_await
// captures by reference only (the g++ 12 rule above).
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, Fn f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool,
                   [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
                     R value = f();
                     auto ex = work.get_executor();
                     asio::dispatch(ex, [h = std::move(h), v = std::move(value)]() mutable {
                       std::move(h)(std::move(v));
                     });
                   });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace halvane
