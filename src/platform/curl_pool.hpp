#pragma once
// One connection pool: a libcurl multi handle driven by its own network
// thread.
//
// Why a network thread and not Asio driving the multi handle through
// CURLMOPT_SOCKETFUNCTION/TIMERFUNCTION: the multi handle may be touched by one
// thread at a time, and libcurl opens and closes sockets (connects, redirects,
// time-outs) behind those callbacks, so the Asio form needs a strand plus a
// descriptor registry kept in step with every socket libcurl closes. One thread
// in curl_multi_poll, woken by curl_multi_wakeup for new work and
// cancellations, needs neither, and keeps TLS work off the two worker threads.
// bench/https_client_bench.cpp measures it (loopback, release build, a shared
// 2-core VM): 80-120 us of CPU per request in this process, most of it kernel
// time for socket I/O and the two wake-ups, while the node peer, not the
// client, caps the rate; the hand-off itself does not show in a profile.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "platform/curl_transfer.hpp"

namespace halvane {

class CurlPool {
 public:
  // Starts the network thread. Fails only when libcurl cannot make a multi handle.
  [[nodiscard]] static std::expected<std::shared_ptr<CurlPool>, std::string> start();

  // Stops the network thread and waits for it (it detaches instead when the
  // last owner lets go on the network thread itself). Transfers still running
  // complete as cancelled.
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // Hands the transfer to the network thread; its `done` is called there
  // exactly once. Any thread.
  void submit(std::unique_ptr<CurlTransfer> transfer);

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
  std::thread thread_;
};

}  // namespace halvane
