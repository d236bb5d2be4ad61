#include "serve/in_flight_requests.hpp"

namespace halvane {

void InFlightRequests::start(const std::string& key, const std::function<CancelHandle()>& start) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, start());
}

void InFlightRequests::finish(const std::string& key, const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
  then();
}

void InFlightRequests::cancel(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // Cancelling only posts to the task's strand, so it may run under the lock.
  it->second.cancel();
  entries_.erase(it);
}

}  // namespace halvane
