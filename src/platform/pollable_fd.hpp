#pragma once
// Reads or writes a pipe or a socket through the reactor of the context that
// awaits it, so a read or a write costs no thread hop: the awaiting thread
// sleeps in its own epoll_wait until bytes arrive or room frees up. Regular
// files (which epoll cannot watch) and terminals (whose blocking mode the
// shell shares) are not taken: those are read and written with blocking calls
// on the blocking pool instead.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace halvane {

class PollableFd {
 public:
  // A watcher of `fd` when it is a pipe or a socket that the reactor of
  // `executor` accepts; null otherwise. `fd` stays owned by the caller; it is
  // put in non-blocking mode while the watcher exists and back afterwards.
  [[nodiscard]] static std::unique_ptr<PollableFd> open(const asio::any_io_executor& executor,
                                                        int fd);

  ~PollableFd();
  PollableFd(const PollableFd&) = delete;
  PollableFd& operator=(const PollableFd&) = delete;

  // Reads at most buffer.size() (> 0) bytes once some are there. Gives the
  // count read, 0 at end of input, or the system's text for the failure.
  // Awaited on the executor the reader was opened with, one read at a time.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<char> buffer);

  // Writes all of `bytes`, waiting for room as often as needed. Gives the
  // system's text for the first failure. Awaited on the executor the watcher
  // was opened with, one write at a time.
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes);

  struct Impl;

 private:
  explicit PollableFd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane
