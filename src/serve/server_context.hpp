#pragma once
// What the message loop lends to the router and the request tasks for one
// run of the server: the way to answer, the task set, and the executors.
// Copies share the same run; a request task keeps its own copy, so the reply
// queue and task set outlive the loop for as long as a task still runs.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "serve/reply_queue.hpp"
#include "serve/request_tasks.hpp"

namespace halvane {

class ServerContext {
 public:
  ServerContext(std::shared_ptr<ReplyQueue> replies, std::shared_ptr<RequestTasks> tasks,
                asio::any_io_executor workers, asio::thread_pool& blocking)
      : replies_(std::move(replies)),
        tasks_(std::move(tasks)),
        workers_(std::move(workers)),
        blocking_(&blocking) {}

  // Any thread. The only way to answer the agent; never waits, never fails
  // (dropped once the writer has stopped or the server has ended).
  void queue_reply(nlohmann::json reply) const { replies_->queue_reply(std::move(reply)); }

  // Adds a task to the run's request tasks, for work that answers later.
  CancelHandle spawn(asio::awaitable<void> task) const { return tasks_->spawn(std::move(task)); }

  // The two worker threads, and the pool for blocking calls (run_blocking).
  [[nodiscard]] const asio::any_io_executor& worker_executor() const { return workers_; }
  [[nodiscard]] asio::thread_pool& blocking_pool() const { return *blocking_; }

 private:
  std::shared_ptr<ReplyQueue> replies_;
  std::shared_ptr<RequestTasks> tasks_;
  asio::any_io_executor workers_;
  asio::thread_pool* blocking_;
};

}  // namespace halvane
