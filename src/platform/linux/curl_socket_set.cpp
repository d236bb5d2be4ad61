#include "platform/linux/curl_socket_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace halvane {
namespace {

constexpr int kMaxEvents = 64;

int curl_events(std::uint32_t epoll_events) {
  int events = 0;
  if ((epoll_events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) events |= CURL_CSELECT_IN;
  if ((epoll_events & EPOLLOUT) != 0) events |= CURL_CSELECT_OUT;
  if ((epoll_events & EPOLLERR) != 0) events |= CURL_CSELECT_ERR;
  return events;
}

}  // namespace

std::expected<CurlSocketSet, std::string> CurlSocketSet::open() {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return std::unexpected("builder error");
  return CurlSocketSet(epoll_fd);
}

CurlSocketSet::~CurlSocketSet() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

CurlSocketSet::CurlSocketSet(CurlSocketSet&& other) noexcept
    : epoll_fd_(std::exchange(other.epoll_fd_, -1)),
      registered_(std::move(other.registered_)),
      parked_(std::move(other.parked_)) {}

int CurlSocketSet::update(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    const auto found = registered_.find(socket);
    if (found == registered_.end()) return 0;
    // Parked only when in the set for reading alone: one for writing would
    // be reported ready at every look.
    if (found->second == EPOLLIN) {
      parked_.insert(socket);
      return 0;
    }
    // Fails harmlessly when libcurl has closed the socket already: the kernel
    // dropped it from the set then.
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    registered_.erase(found);
    return 0;
  }
  epoll_event event{};
  if ((what & CURL_POLL_IN) != 0) event.events |= EPOLLIN;
  if ((what & CURL_POLL_OUT) != 0) event.events |= EPOLLOUT;
  event.data.fd = socket;
  // A socket closed without a word and a new one under the same number would
  // find the set out of step: the other operation is then the right one.
  const bool known = registered_.contains(socket);
  int rc = ::epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
  if (rc != 0 && errno == (known ? ENOENT : EEXIST)) {
    rc = ::epoll_ctl(epoll_fd_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event);
  }
  if (rc != 0) return -1;
  registered_[socket] = event.events;
  parked_.erase(socket);
  return 0;
}

bool CurlSocketSet::watches_any() const noexcept {
  return registered_.size() > parked_.size();
}

// Takes a ready parked socket out of the set: left in, its readiness would
// be reported at every look at the set.
bool CurlSocketSet::drop_if_parked(curl_socket_t socket) {
  if (!parked_.contains(socket)) return false;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
  parked_.erase(socket);
  registered_.erase(socket);
  return true;
}

std::size_t CurlSocketSet::take_ready(std::span<ReadySocket> out) {
  std::array<epoll_event, kMaxEvents> events{};
  const int room = static_cast<int>(std::min<std::size_t>(out.size(), events.size()));
  const int count = ::epoll_wait(epoll_fd_, events.data(), room, 0);
  std::size_t taken = 0;
  for (int i = 0; i < count; ++i) {
    const auto& event = events[static_cast<std::size_t>(i)];
    if (drop_if_parked(event.data.fd)) continue;
    out[taken++] = {event.data.fd, curl_events(event.events)};
  }
  return taken;
}

bool CurlSocketSet::any_ready() {
  epoll_event event{};
  while (watches_any() && ::epoll_wait(epoll_fd_, &event, 1, 0) > 0) {
    if (!drop_if_parked(event.data.fd)) return true;
  }
  return false;
}

}  // namespace halvane
