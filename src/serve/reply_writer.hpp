#pragma once
// The task that owns the output: takes replies from the queue in order and
// writes each as one compact JSON line. It runs from the start of the server
// to its end, independently of the loop.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "serve/output_sink.hpp"
#include "serve/reply_queue.hpp"

namespace halvane {

namespace detail {
struct WriterOutcome;
}  // namespace detail

class ReplyWriter {
 public:
  // Starts writing at once on `executor`. The writer's run shares `sink`: it
  // may outlast this object and the server (which does not wait for it
  // after a read failure).
  ReplyWriter(std::shared_ptr<ReplyQueue> replies, std::shared_ptr<OutputSink> sink,
              const asio::any_io_executor& executor);

  // Waits until the writer has ended and gives its outcome: success once the
  // queue is closed and everything is written, or the first write failure
  // (after which it wrote nothing more). Close the queue first.
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> finished();

 private:
  std::shared_ptr<detail::WriterOutcome> outcome_;
};

}  // namespace halvane
