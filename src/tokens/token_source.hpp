#pragma once
// Keeps the last seat token while it is good and otherwise obtains a new one
// with the grant that fits the saved sign-in, under one asynchronous lock held
// across a whole renewal. Shared by every task of a command.
#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "base/bridge_error.hpp"

namespace halvane {

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // The kept token while it has more than 30 s to live, otherwise a new one.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::string, BridgeError>>
  get_seat_token() = 0;
  // Drops the kept token only if it is exactly `token`.
  virtual asio::awaitable<void> forget_seat_token(std::string token) = 0;
};

}  // namespace halvane
