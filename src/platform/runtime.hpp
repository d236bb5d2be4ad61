#pragma once
// One asynchronous runtime per command: the command's flow runs on the main
// thread (an io_context driven by run()), spawned tasks run on exactly two
// worker threads, and blocking calls (stdin reads, stdout writes, the
// credential store, the console) run on a separate pool and are awaited.
// Destroying a Runtime joins its threads; `serve` instead ends the process
// with _Exit so that a read of standard input still blocked does not hold it.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

namespace halvane {

class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;
  static constexpr int kBlockingThreads = 4;

  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor worker_executor() { return workers_.get_executor(); }
  [[nodiscard]] asio::thread_pool& blocking_pool() { return blocking_; }

  // Drives `flow` to completion on the calling (main) thread and gives its
  // value. An exception escaping the flow is a programming error: terminate.
  template <typename T>
  T run(asio::awaitable<T> flow) {
    std::optional<T> result;
    asio::co_spawn(main_, std::move(flow), [&](std::exception_ptr e, T value) {
      if (e) std::terminate();
      result.emplace(std::move(value));
    });
    main_.run();
    main_.restart();
    return std::move(*result);
  }

 private:
  asio::io_context main_;
  asio::thread_pool workers_{kWorkerThreads};
  asio::thread_pool blocking_{kBlockingThreads};
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// with fn's result. fn must not throw.
// Pass a named fn (moved in), not a lambda written inside the co_await: g++ 12
// destroys a capturing lambda temporary of a co_await expression twice.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, Fn f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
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
