#include "platform/pollable_fd_reader.hpp"

#include <utility>

namespace halvane {

// A console or an anonymous pipe cannot be waited on through a completion
// port, so standard input here is always read with blocking reads on the
// blocking pool, and no descriptor is ever taken.
struct PollableFdReader::Impl {};

std::unique_ptr<PollableFdReader> PollableFdReader::open(const asio::any_io_executor&, int) {
  return nullptr;
}

PollableFdReader::PollableFdReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PollableFdReader::~PollableFdReader() = default;

asio::awaitable<std::expected<std::size_t, std::string>> PollableFdReader::read_some(
    std::span<char>) {
  co_return std::unexpected(std::string("standard input cannot be polled here"));
}

}  // namespace halvane
