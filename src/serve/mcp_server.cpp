/*
 * Turns each input line into a request, a framing error reply or a cancellation. Replies from this
 * loop and from spawned tasks meet in one shared queue, which the writer empties on the workers.
 * The loop ends in two ways: a read failure returns at once, while the end of input drains the
 * tasks, closes the queue and awaits the writer, in that order.
 */
#include "serve/mcp_server.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "serve/incoming_message.hpp"
#include "serve/reply_queue.hpp"
#include "serve/reply_writer.hpp"
#include "serve/request_tasks.hpp"
#include "serve/server_context.hpp"

namespace halvane {

asio::awaitable<std::expected<void, std::string>> run_mcp_server(LineReader& input,
                                                                 std::shared_ptr<OutputSink> output,
                                                                 Router& router, Runtime& runtime) {
  const auto workers = runtime.worker_executor();
  auto replies = std::make_shared<ReplyQueue>(workers);
  ReplyWriter writer(replies, std::move(output), workers);
  auto tasks = std::make_shared<RequestTasks>(workers);
  ServerContext context(replies, tasks, workers, runtime.blocking_pool());

  for (;;) {
    auto line = co_await input.next_line();
    if (!line) {
      tasks->abort();
      replies->close();
      co_return std::unexpected(std::move(line.error()));
    }
    // An empty line is still a present string, so it goes on to be parsed; only std::nullopt ends
    // the loop.
    if (!*line) break;
    // Finished tasks have already left the task set, so there is nothing to
    // reap here.
    auto message = read_incoming_message(**line);
    if (auto* request = std::get_if<IncomingRequest>(&message)) {
      co_await router.route_request(context, std::move(request->id), std::move(request->method),
                                    std::move(request->params));
    } else if (auto* error = std::get_if<FramingError>(&message)) {
      context.queue_reply(std::move(error->reply));
    } else if (auto* cancel = std::get_if<CancelNotification>(&message)) {
      router.cancel_request(context, cancel->params);
    }
  }

  // The queue stays open while tasks drain, because a closed queue drops the replies they would
  // still add.
  co_await tasks->drain(kDrainGrace);
  replies->close();
  co_return co_await writer.finished();
}

}  // namespace halvane
