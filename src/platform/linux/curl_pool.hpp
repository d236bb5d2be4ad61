#pragma once
// One connection pool: a libcurl multi handle driven by the Asio reactor of
// the context its transfers come from, through CURLMOPT_SOCKETFUNCTION and
// CURLMOPT_TIMERFUNCTION.
//
// Why no thread of its own: handing each request to a network thread and its
// answer back cost two wake-ups per call, and curl_multi_perform walked every
// transfer in flight at each wake-up; driven by socket events, libcurl works
// only on the connections that have something to do, on the thread that is
// already awake for the call.
//
// Why one epoll set of the pool's own, watched by the reactor as a single
// descriptor, rather than one Asio descriptor per socket: libcurl opens and
// closes sockets behind the callbacks (connects, redirects, time-outs), and
// the kernel drops a closed socket from an epoll set by itself, so nothing
// has to be kept in step with every close. The set is level-triggered, so a
// socket libcurl left unread is reported again rather than forgotten; Asio's
// own registration is edge-triggered, so the pool drains the set before
// waiting on it again.
//
// The pool stays on the context of its first transfer while that context
// lives, and moves to another context's only when no transfer is in flight.
// Its waits are cancelled whenever no transfer is in flight, so they never
// keep a context's run() going.
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/linux/curl_transfer.hpp"

namespace halvane {

class CurlPool {
 public:
  // Fails only when libcurl cannot make a multi handle or the system an epoll
  // set.
  [[nodiscard]] static std::expected<std::shared_ptr<CurlPool>, std::string> start();

  // Transfers still running complete as cancelled.
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // Starts the transfer on the pool's strand (binding the pool to
  // `executor`'s context on first use); its `done` is called there exactly
  // once. Any thread.
  void submit(std::unique_ptr<CurlTransfer> transfer, const asio::any_io_executor& executor);

  // An easy handle a finished transfer left for reuse, or null. Any thread.
  [[nodiscard]] CurlEasy take_idle_handle();

  // Ends transfer `id` at once if it is still running: it is removed from the
  // multi handle (its connection is closed, never reused half-read) and
  // completes with "cancelled". Unknown or finished ids are ignored. Any thread.
  void cancel(std::uint64_t id);

  struct Shared;

 private:
  explicit CurlPool(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvane
