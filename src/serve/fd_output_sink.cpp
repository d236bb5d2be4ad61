#include "serve/fd_output_sink.hpp"

#include "platform/runtime.hpp"

namespace halvane {

asio::awaitable<std::expected<void, std::string>> FdOutputSink::write_all(std::string_view bytes) {
  const int fd = fd_;
  co_return co_await run_blocking(*blocking_, [fd, bytes] { return write_fd_all(fd, bytes); });
}

}  // namespace halvane
