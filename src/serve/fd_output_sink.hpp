#pragma once
// Replies to standard output (or another descriptor, in tests). write(2)
// has no buffer of its own, so a completed write is already flushed. A pipe
// or a socket is written through the reactor of the awaiting coroutine's
// context, so a write costs no thread hop; anything else (a file, a terminal)
// is written with blocking writes on the blocking pool.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <memory>

#include "platform/fd_io.hpp"
#include "platform/pollable_fd.hpp"
#include "serve/output_sink.hpp"

namespace halvane {

class FdOutputSink final : public OutputSink {
 public:
  // `blocking` must outlive the sink; `fd` stays owned by the caller. Every
  // write_all is awaited on the same executor.
  explicit FdOutputSink(asio::thread_pool& blocking, int fd = kStandardOutput)
      : blocking_(&blocking), fd_(fd) {}

  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_all(
      std::string_view bytes) override;

 private:
  asio::thread_pool* blocking_;
  int fd_;
  bool probed_ = false;
  std::unique_ptr<PollableFd> pollable_;
};

}  // namespace halvane
