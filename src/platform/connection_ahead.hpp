#pragma once
// A connection opened before the request that is to use it: the TLS handshake
// runs while the caller still gets ready to send (obtains a token, reads the
// credential store). The first request to the same origin afterwards takes it
// as its own connection attempt: it waits until the connection is open, and
// if opening it fails while the request waits, the request fails the same way
// without trying again, so that an unreachable peer costs one connect
// time-out, not two. A failure that came before any request waited is
// forgotten: the peer may be back by then, and the request tries afresh.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <mutex>
#include <optional>

#include "platform/https_client.hpp"
#include "platform/url_origin.hpp"

namespace halvane {

class ConnectionAhead {
 public:
  ConnectionAhead(UrlOrigin origin, const asio::any_io_executor& executor)
      : origin_(std::move(origin)), settled_(executor, 1) {}
  ConnectionAhead(const ConnectionAhead&) = delete;
  ConnectionAhead& operator=(const ConnectionAhead&) = delete;

  // Once, from any thread: the connection is open and back in the pool
  // (nothing), or it could not be opened.
  void settle(std::optional<HttpFailure> failure) noexcept;

  // True for the first request to this origin only; any thread.
  [[nodiscard]] bool claim(const UrlOrigin& origin) noexcept;

  // The claimant's wait, once: completes when settled, on the awaiting
  // coroutine's executor, and gives the failure that came while it was
  // claimed, if one did. A cancelled wait gives "cancelled".
  [[nodiscard]] asio::awaitable<std::optional<HttpFailure>> opened();

 private:
  const UrlOrigin origin_;
  std::mutex mutex_;
  bool claimed_ = false;                // guarded by mutex_
  std::optional<HttpFailure> failure_;  // guarded by mutex_
  // A bare void(error_code) channel does not compile with this Asio, so the
  // signal carries a flag nobody reads.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> settled_;
};

}  // namespace halvane
