#pragma once
// File descriptors for POSIX tests: each closes itself on every path out of a
// test, a failed assertion's included.
#include <expected>
#include <string>
#include <utility>

namespace halvane::test {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// Both ends close on exec, so a child started meanwhile by another test
// thread cannot hold an end open and keep a reader from seeing the end.
[[nodiscard]] std::expected<Pipe, std::string> make_pipe();

}  // namespace halvane::test
