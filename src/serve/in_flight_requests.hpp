#pragma once
// The forwarded requests still waiting for the seat, by request key, so the
// agent can cancel them. The lock is held only for map operations, never
// across a wait for the network.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "serve/request_tasks.hpp"

namespace halvane {

class InFlightRequests {
 public:
  // Under the lock: starts the task with `start` and records its handle under
  // `key`, replacing (without cancelling) an entry already there. Holding the
  // lock across the start means the task cannot remove its entry before it
  // exists.
  void start(const std::string& key, const std::function<CancelHandle()>& start);

  // Under the lock: removes the entry under `key`, whichever task it now
  // belongs to, then runs `then` (the task queues its reply there).
  void finish(const std::string& key, const std::function<void()>& then);

  // Removes the entry under `key` and cancels its task; nothing when absent.
  void cancel(const std::string& key);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancelHandle> entries_;
};

}  // namespace halvane
