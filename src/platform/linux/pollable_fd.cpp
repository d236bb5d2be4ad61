#include "platform/pollable_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <utility>

namespace halvane {

struct PollableFd::Impl {
  Impl(const asio::any_io_executor& executor, int fd, int flags)
      : descriptor(executor, fd), original_flags(flags) {}

  asio::posix::stream_descriptor descriptor;
  int original_flags;
};

namespace {

bool is_pipe_or_socket(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

}  // namespace

std::unique_ptr<PollableFd> PollableFd::open(const asio::any_io_executor& executor, int fd) {
  if (!is_pipe_or_socket(fd)) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return nullptr;
  try {
    // Registers the descriptor with the reactor; fails for what epoll refuses.
    return std::unique_ptr<PollableFd>(new PollableFd(std::make_unique<Impl>(executor, fd, flags)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

PollableFd::PollableFd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PollableFd::~PollableFd() {
  // The descriptor is the caller's: released, not closed. The open file
  // description may be shared with other processes (the agent's, a shell's),
  // so its blocking mode is put back as it was.
  const int fd = impl_->descriptor.release();
  if ((impl_->original_flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0 && (now & O_NONBLOCK) != 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
}

asio::awaitable<std::expected<std::size_t, std::string>> PollableFd::read_some(
    std::span<char> buffer) {
  auto [error, count] =
      co_await impl_->descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
  if (!error) co_return count;
  if (error == asio::error::eof) co_return std::size_t{0};
  co_return std::unexpected(error.message());
}

asio::awaitable<std::expected<void, std::string>> PollableFd::write_all(std::string_view bytes) {
  // A write into room the pipe already has completes at once, without a turn
  // through the reactor.
  auto [error, written] =
      co_await asio::async_write(impl_->descriptor, asio::buffer(bytes.data(), bytes.size()),
                                 asio::experimental::as_tuple(asio::use_awaitable));
  (void)written;
  if (!error) co_return std::expected<void, std::string>{};
  co_return std::unexpected(error.message());
}

}  // namespace halvane
