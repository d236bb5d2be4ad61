#include "serve/reply_queue.hpp"

#include <utility>

namespace halvane {

void ReplyQueue::queue_reply(nlohmann::json reply) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || stopped_) return;
    was_empty = pending_.empty();
    pending_.push_back(std::move(reply));
  }
  // The writer takes everything at once, so only the first reply after it
  // emptied the queue needs to wake it; later ones would ring a full bell.
  if (was_empty) doorbell_.ring();
}

void ReplyQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  doorbell_.ring();
}

void ReplyQueue::stop_receiving() {
  std::vector<nlohmann::json> dropped;
  std::lock_guard lock(mutex_);
  stopped_ = true;
  dropped.swap(pending_);
}

asio::awaitable<bool> ReplyQueue::take_replies(std::vector<nlohmann::json>& batch) {
  batch.clear();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) {
        batch.swap(pending_);
        co_return true;
      }
      if (closed_ || stopped_) co_return false;
    }
    co_await doorbell_.wait();
  }
}

}  // namespace halvane
