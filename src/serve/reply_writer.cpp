/*
 * Moves replies from the queue to the sink in one coroutine and reports how that ended. The
 * constructor spawns write_replies; its completion handler stores the result in the shared
 * WriterOutcome and rings the bell that finished() waits on. Coroutine and handler hold shared
 * pointers to all they use, so the ReplyWriter may be destroyed while they run.
 */
#include "serve/reply_writer.hpp"

#include <asio/co_spawn.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "platform/doorbell.hpp"

namespace halvane {

namespace detail {

struct WriterOutcome {
  explicit WriterOutcome(const asio::any_io_executor& executor) : done(executor) {}

  std::mutex mutex;
  std::optional<std::expected<void, std::string>> value;
  Doorbell done;
};

}  // namespace detail

namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kKeptCapacity = 1024 * 1024;

asio::awaitable<std::expected<void, std::string>> write_replies(std::shared_ptr<ReplyQueue> replies,
                                                                std::shared_ptr<OutputSink> sink) {
  std::vector<nlohmann::json> batch;
  std::string text;
  while (co_await replies->take_replies(batch)) {
    // Replies queued while the last write was under way go out together, in
    // writes of whole lines: the agent sees the same lines in the same order,
    // each complete, and a busy server makes far fewer system calls.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      text += write_json(batch[i]);
      text += '\n';
      // Gathers lines until the text reaches 64 KiB or the batch ends. Three replies of 30 KiB go
      // out as one write of about 90 KiB, since the first two together stay below the limit.
      if (text.size() < kWriteChunk && i + 1 < batch.size()) continue;
      auto written = co_await sink->write_all(text);
      if (!written) {
        // Without this, senders would keep filling an unbounded queue that nobody empties.
        replies->stop_receiving();
        co_return written;
      }
      text.clear();
      // clear() keeps the capacity, so one huge reply would otherwise hold its memory for the rest
      // of the run.
      if (text.capacity() > kKeptCapacity) text.shrink_to_fit();
    }
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

ReplyWriter::ReplyWriter(std::shared_ptr<ReplyQueue> replies, std::shared_ptr<OutputSink> sink,
                         const asio::any_io_executor& executor)
    : outcome_(std::make_shared<detail::WriterOutcome>(executor)) {
  // Copies `replies` before the co_spawn below moves it away; an exception skips the coroutine's
  // own stop_receiving, so the handler calls it.
  auto on_end = [outcome = outcome_, replies](const std::exception_ptr& error,
                                              std::expected<void, std::string> result) {
    if (error) {
      replies->stop_receiving();
      result = std::unexpected(std::string("the reply writer failed"));
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->value = std::move(result);
    }
    outcome->done.ring();
  };
  asio::co_spawn(executor, write_replies(std::move(replies), std::move(sink)), std::move(on_end));
}

asio::awaitable<std::expected<void, std::string>> ReplyWriter::finished() {
  for (;;) {
    {
      std::lock_guard lock(outcome_->mutex);
      // Checked before each wait and copied out, so a writer that has already ended is reported at
      // once, on repeated calls too.
      if (outcome_->value) co_return *outcome_->value;
    }
    co_await outcome_->done.wait();
  }
}

}  // namespace halvane
