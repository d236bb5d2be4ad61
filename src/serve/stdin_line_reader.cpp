#include "serve/stdin_line_reader.hpp"

#include <span>
#include <utility>

#include "platform/runtime.hpp"

namespace halvane {

asio::awaitable<LineResult> StdinLineReader::next_line() {
  for (;;) {
    if (auto line = buffer_.take_line()) co_return std::move(*line);
    if (at_end_) co_return buffer_.take_rest();
    const std::span<char> room = buffer_.prepare(kChunkSize);
    const int fd = fd_;
    auto got = co_await run_blocking(*blocking_, [fd, room] { return read_fd_some(fd, room); });
    buffer_.commit(got ? *got : 0);
    if (!got) co_return std::unexpected(std::move(got.error()));
    at_end_ = *got == 0;
  }
}

}  // namespace halvane
