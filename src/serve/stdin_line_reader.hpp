#pragma once
// Lines from standard input (or another descriptor, in tests). A pipe or a
// socket is read through the reactor of the awaiting coroutine's context, so
// a read costs no thread hop. Anything else (a regular file, which epoll
// cannot watch, or a terminal) is read with a blocking read(2) on the blocking
// pool. Reads are of up to 8192 bytes; lines already buffered are handed out
// without reading.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <memory>

#include "platform/fd_io.hpp"
#include "platform/pollable_fd.hpp"
#include "serve/line_buffer.hpp"
#include "serve/line_reader.hpp"

namespace halvane {

class StdinLineReader final : public LineReader {
 public:
  static constexpr std::size_t kChunkSize = 8192;

  // `blocking` must outlive the reader; `fd` stays owned by the caller. Every
  // next_line is awaited on the same executor.
  explicit StdinLineReader(asio::thread_pool& blocking, int fd = kStandardInput)
      : blocking_(&blocking), fd_(fd) {}

  [[nodiscard]] asio::awaitable<LineResult> next_line() override;

 private:
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> room);

  asio::thread_pool* blocking_;
  int fd_;
  bool probed_ = false;
  std::unique_ptr<PollableFd> pollable_;
  LineBuffer buffer_;
  bool at_end_ = false;
};

}  // namespace halvane
