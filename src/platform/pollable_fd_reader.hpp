#pragma once
// Reads a pipe or a socket through the reactor of the context that awaits it,
// so a read costs no thread hop: the awaiting thread sleeps in its own
// epoll_wait until bytes arrive. Regular files (which epoll cannot watch) and
// terminals (whose blocking mode the shell shares) are not taken: those are
// read with blocking reads on the blocking pool instead.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace halvane {

class PollableFdReader {
 public:
  // A reader for `fd` when it is a pipe or a socket that the reactor of
  // `executor` accepts; null otherwise. `fd` stays owned by the caller; the
  // reader puts it in non-blocking mode while it exists and back afterwards.
  [[nodiscard]] static std::unique_ptr<PollableFdReader> open(const asio::any_io_executor& executor,
                                                              int fd);

  ~PollableFdReader();
  PollableFdReader(const PollableFdReader&) = delete;
  PollableFdReader& operator=(const PollableFdReader&) = delete;

  // Reads at most buffer.size() (> 0) bytes once some are there. Gives the
  // count read, 0 at end of input, or the system's text for the failure.
  // Awaited on the executor the reader was opened with, one read at a time.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<char> buffer);

  struct Impl;

 private:
  explicit PollableFdReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane
