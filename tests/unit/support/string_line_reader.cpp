/*
 * Feeds scripted chunks into a line buffer and yields a line as soon as one is complete. After the
 * last chunk it gives the scripted failure, or else what the buffer has left.
 */
#include "support/string_line_reader.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace halvane::test {

asio::awaitable<LineResult> StringLineReader::next_line() {
  for (;;) {
    if (auto line = buffer_.take_line()) co_return std::move(*line);
    if (next_chunk_ == chunks_.size()) {
      if (script_.failure) co_return std::unexpected(*script_.failure);
      co_return buffer_.take_rest();
    }
    // The first chunk comes without a pause.
    if (next_chunk_ > 0 && script_.pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, script_.pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    buffer_.append(chunks_[next_chunk_++]);
  }
}

}  // namespace halvane::test
