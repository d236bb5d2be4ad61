#include "platform/pollable_fd.hpp"

#include <utility>

namespace halvane {

// A console or an anonymous pipe cannot be waited on through a completion
// port, so standard input and output here are always read and written with
// blocking calls on the blocking pool, and no descriptor is ever taken.
struct PollableFd::Impl {};

std::unique_ptr<PollableFd> PollableFd::open(const asio::any_io_executor&, int) {
  return nullptr;
}

PollableFd::PollableFd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PollableFd::~PollableFd() = default;

asio::awaitable<std::expected<std::size_t, std::string>> PollableFd::read_some(std::span<char>) {
  co_return std::unexpected(std::string("standard input cannot be polled here"));
}

asio::awaitable<std::expected<void, std::string>> PollableFd::write_all(std::string_view) {
  co_return std::unexpected(std::string("standard output cannot be polled here"));
}

}  // namespace halvane
