/*
 * Hands out lines from a descriptor, reading a chunk only when the buffer holds no complete line.
 * The first read settles for good whether reads go through the reactor or the blocking pool.
 */
#include "serve/stdin_line_reader.hpp"

#include <asio/this_coro.hpp>
#include <span>
#include <utility>

#include "platform/runtime.hpp"

namespace halvane {

asio::awaitable<std::expected<std::size_t, std::string>> StdinLineReader::read_some(
    std::span<char> room) {
  if (!probed_) {
    probed_ = true;
    const auto executor = co_await asio::this_coro::executor;
    pollable_ = PollableFd::open(executor, fd_);
  }
  if (pollable_) co_return co_await pollable_->read_some(room);
  const int fd = fd_;
  co_return co_await run_blocking(*blocking_, [fd, room] { return read_fd_some(fd, room); });
}

asio::awaitable<LineResult> StdinLineReader::next_line() {
  for (;;) {
    if (auto line = buffer_.take_line()) co_return std::move(*line);
    if (at_end_) co_return buffer_.take_rest();
    const std::span<char> room = buffer_.prepare(kChunkSize);
    auto got = co_await read_some(room);
    // Each prepare is paired with a commit, of 0 bytes on failure or at end of input, before the
    // result is looked at.
    buffer_.commit(got ? *got : 0);
    if (!got) co_return std::unexpected(std::move(got.error()));
    at_end_ = *got == 0;
  }
}

}  // namespace halvane
