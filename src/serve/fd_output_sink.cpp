/*
 * Probes the descriptor once, on the first write, since opening it needs the awaiting coroutine's
 * executor; later writes reuse the outcome, either the reactor or the blocking pool.
 */
#include "serve/fd_output_sink.hpp"

#include <asio/this_coro.hpp>

#include "platform/runtime.hpp"

namespace halvane {

asio::awaitable<std::expected<void, std::string>> FdOutputSink::write_all(std::string_view bytes) {
  if (!probed_) {
    probed_ = true;
    const auto executor = co_await asio::this_coro::executor;
    pollable_ = PollableFd::open(executor, fd_);
  }
  if (pollable_) co_return co_await pollable_->write_all(bytes);
  const int fd = fd_;
  co_return co_await run_blocking(*blocking_, [fd, bytes] { return write_fd_all(fd, bytes); });
}

}  // namespace halvane
