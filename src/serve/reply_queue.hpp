#pragma once
// The one path to standard output: an unbounded queue of replies with many
// senders (the loop on the main thread, request tasks on the workers) and one
// receiver, the reply writer. Replies come out in the order they went in.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/doorbell.hpp"

namespace halvane {

class ReplyQueue {
 public:
  explicit ReplyQueue(const asio::any_io_executor& executor) : doorbell_(executor) {}
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Any thread. Never waits and never fails: once the queue is closed or the
  // writer has stopped, the reply is dropped silently.
  void queue_reply(nlohmann::json reply);

  // Any thread; idempotent. The writer takes what is queued, then ends.
  void close();

  // The writer's side. Waits until replies are queued, then swaps all of them
  // into `batch` (cleared first) and gives true; gives false once the queue
  // is closed and empty. One receiver only.
  [[nodiscard]] asio::awaitable<bool> take_replies(std::vector<nlohmann::json>& batch);

  // The writer has failed: what is queued and everything queued later is
  // dropped.
  void stop_receiving();

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> pending_;
  bool closed_ = false;
  bool stopped_ = false;
  Doorbell doorbell_;
};

}  // namespace halvane
