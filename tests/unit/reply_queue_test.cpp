/*
 * Exercises `ReplyQueue` with several sending threads and one receiving coroutine, then checks
 * what the two ways of ending it do to replies already queued.
 */
#include "serve/reply_queue.hpp"

#include <map>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace halvane {
namespace {

// Collects batches until `take_replies` returns false, so it finishes only once the queue has been
// closed or stopped.
asio::awaitable<std::vector<nlohmann::json>> take_all(ReplyQueue& queue) {
  std::vector<nlohmann::json> all;
  std::vector<nlohmann::json> batch;
  while (co_await queue.take_replies(batch)) {
    for (auto& reply : batch) all.push_back(std::move(reply));
  }
  co_return all;
}

TEST(ReplyQueueTest, ManySendersLoseNothingAndKeepEachSendersOrder) {
  Runtime runtime;
  ReplyQueue queue(runtime.worker_executor());
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&queue, s] {
      for (int i = 0; i < kEach; ++i) queue.queue_reply({{"s", s}, {"i", i}});
    });
  }
  // Closes the queue only after every sender is done, as later replies would be dropped. It needs
  // its own thread because `runtime.run` blocks the test's thread until that close.
  std::thread closer([&] {
    for (auto& t : senders) t.join();
    queue.close();
  });
  auto all = runtime.run(take_all(queue));
  closer.join();
  ASSERT_EQ(all.size(), std::size_t{kSenders * kEach});
  std::map<int, int> next;
  for (const auto& reply : all) {
    const int s = reply["s"];
    // A sender's counter starts at 0 when first looked up, so its replies must arrive as 0, 1, 2
    // and so on, however the senders interleave.
    ASSERT_EQ(reply["i"].get<int>(), next[s]++);
  }
}

// Closing still delivers the 1 queued before it, whereas `stop_receiving` discards even that.
TEST(ReplyQueueTest, DropsRepliesOnceClosedOrStopped) {
  Runtime runtime;
  {
    ReplyQueue queue(runtime.worker_executor());
    queue.queue_reply(1);
    queue.close();
    queue.queue_reply(2);
    EXPECT_EQ(runtime.run(take_all(queue)), std::vector<nlohmann::json>{1});
  }
  {
    ReplyQueue queue(runtime.worker_executor());
    queue.queue_reply(1);
    queue.stop_receiving();
    queue.queue_reply(2);
    EXPECT_TRUE(runtime.run(take_all(queue)).empty());
  }
}

}  // namespace
}  // namespace halvane
