#pragma once
// Replies to standard output (or another descriptor, in tests). write(2)
// has no buffer of its own, so a completed write is already flushed. The
// blocking writes run on the blocking pool.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/fd_io.hpp"
#include "serve/output_sink.hpp"

namespace halvane {

class FdOutputSink final : public OutputSink {
 public:
  // `blocking` must outlive the sink; `fd` stays owned by the caller.
  explicit FdOutputSink(asio::thread_pool& blocking, int fd = kStandardOutput)
      : blocking_(&blocking), fd_(fd) {}

  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_all(
      std::string_view bytes) override;

 private:
  asio::thread_pool* blocking_;
  int fd_;
};

}  // namespace halvane
