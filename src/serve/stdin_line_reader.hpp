#pragma once
// Lines from standard input (or another descriptor, in tests). Standard input
// may be a regular file, which epoll cannot watch, so each read(2) of up to
// 8192 bytes runs on the blocking pool; lines already buffered are handed out
// on the calling thread, without a thread hop.
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/fd_io.hpp"
#include "serve/line_buffer.hpp"
#include "serve/line_reader.hpp"

namespace halvane {

class StdinLineReader final : public LineReader {
 public:
  static constexpr std::size_t kChunkSize = 8192;

  // `blocking` must outlive the reader; `fd` stays owned by the caller.
  explicit StdinLineReader(asio::thread_pool& blocking, int fd = kStandardInput)
      : blocking_(&blocking), fd_(fd) {}

  [[nodiscard]] asio::awaitable<LineResult> next_line() override;

 private:
  asio::thread_pool* blocking_;
  int fd_;
  LineBuffer buffer_;
  bool at_end_ = false;
};

}  // namespace halvane
