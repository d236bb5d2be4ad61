#pragma once
// The sockets libcurl wants watched, in one epoll set of the pool's own that
// the reactor watches as a single descriptor (curl_pool.hpp says why).
//
// A socket libcurl stops watching when its connection goes back to the cache
// stays in the set, parked, so that its next use costs one system call
// instead of two. A parked socket that turns ready (its peer closed it, or
// sent what nobody reads now) leaves the set when that is seen; libcurl
// checks a connection before it reuses it in any case. One libcurl closes
// leaves the set with it, by the kernel's doing.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace halvane {

struct ReadySocket {
  curl_socket_t socket;
  int events;  // CURL_CSELECT_* flags
};

class CurlSocketSet {
 public:
  // Fails only when the system gives no epoll set.
  [[nodiscard]] static std::expected<CurlSocketSet, std::string> open();
  ~CurlSocketSet();
  CurlSocketSet(CurlSocketSet&& other) noexcept;
  CurlSocketSet& operator=(CurlSocketSet&&) = delete;
  CurlSocketSet(const CurlSocketSet&) = delete;
  CurlSocketSet& operator=(const CurlSocketSet&) = delete;

  // The set's own descriptor, readable while a socket in it is ready.
  [[nodiscard]] int descriptor() const noexcept { return epoll_fd_; }

  // What libcurl's socket callback asks: watch `socket` for `what`
  // (CURL_POLL_*), or no longer. -1 when the system refused, which fails
  // the transfer.
  [[nodiscard]] int update(curl_socket_t socket, int what);

  // Whether any socket is watched other than parked ones.
  [[nodiscard]] bool watches_any() const noexcept;

  // Ready watched sockets, up to `out.size()`, without waiting; ready
  // parked ones leave the set instead of being reported.
  [[nodiscard]] std::size_t take_ready(std::span<ReadySocket> out);

  // Whether a watched socket is ready now.
  [[nodiscard]] bool any_ready();

 private:
  explicit CurlSocketSet(int epoll_fd) noexcept : epoll_fd_(epoll_fd) {}
  bool drop_if_parked(curl_socket_t socket);

  int epoll_fd_;
  // The sockets in the set, with the events each is in it for.
  std::unordered_map<curl_socket_t, std::uint32_t> registered_;
  std::unordered_set<curl_socket_t> parked_;  // a subset of `registered_`
};

}  // namespace halvane
