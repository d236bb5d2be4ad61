/*
 * Closes a held descriptor when it is replaced, and makes pipes.
 */
#include "support/owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace halvane::test {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // The source is emptied before reset runs, so moving an object onto itself keeps its descriptor
  // open.
  reset(std::exchange(other.fd_, -1));
  return *this;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::system_category().message(errno));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

}  // namespace halvane::test
