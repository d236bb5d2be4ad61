/*
 * Runs run_mcp_server to its end on a Runtime and checks the reply lines, the router's record of
 * calls and the final outcome. Input lines go to the server, requests go on to a ScriptedRouter,
 * and replies land in a sink that the test reads once the run has returned. All tests but the last
 * script the input in memory and keep the output there; the last puts threads at the far ends of
 * two real pipes. Replies are compared as exact text, so the sorted member order and the lack of
 * spaces are part of what is checked.
 */
#include "serve/mcp_server.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve/fd_output_sink.hpp"
#include "serve/stdin_line_reader.hpp"
#include "support/memory_output_sink.hpp"
#include "support/owned_fd.hpp"
#include "support/scripted_router.hpp"
#include "support/string_line_reader.hpp"

namespace halvane {
namespace {

using test::MemoryOutputSink;
using test::ScriptedRouter;
using test::StringLineReader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Generous bound for runs that would take 30 s if a task were not aborted.
constexpr auto kHangBound = std::chrono::seconds(20);

// The time is kept beside the outcome because a task that was waited for instead of aborted would
// show only in how long the run took.
struct Served {
  std::expected<void, std::string> outcome;
  std::chrono::steady_clock::duration took;
};

// Blocks until the server's coroutine has finished. The reader, router and runtime are passed by
// reference and must outlive the call, while the caller keeps its own share of the sink to look at
// the output afterwards.
Served serve(Runtime& runtime, LineReader& input, std::shared_ptr<OutputSink> output,
             Router& router) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = runtime.run(run_mcp_server(input, std::move(output), router, runtime));
  return {std::move(outcome), std::chrono::steady_clock::now() - start};
}

// Gives each input a fresh reader, sink and router, so only the Runtime is shared between cases
// and no reply can leak from one into the next. The check on the outcome is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<std::string> serve_text(Runtime& runtime, std::string input) {
  StringLineReader reader(std::move(input));
  auto sink = std::make_shared<MemoryOutputSink>();
  ScriptedRouter router;
  auto served = serve(runtime, reader, sink, router);
  EXPECT_TRUE(served.outcome.has_value());
  return sink->lines();
}

// The answer to a line that is valid JSON but yields no id to send back: an array, a bare value,
// or an object with neither id nor method. With an id present, as in {"id":7}, the same error
// carries that id instead of null.
const std::string kInvalid =
    R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})";
// The answer to a line that is not exactly one JSON value. Two objects on one line fall here too,
// although each would parse alone.
const std::string kParse =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

TEST(McpServerTest, FramesAndClassifiesLines) {
  struct Case {
    const char* label;
    std::string input;
    std::vector<std::string> replies;
  };
  // An empty reply list means the line must be passed over in silence. {"id":7} is an error, yet
  // {"id":7,"result":{}} gets nothing, since a result or error member marks it as a reply from the
  // other side. A null id counts as no id, which makes the line a notification. A batch of one
  // gets a single error with a null id, so its inner id 1 is not used. The 129 nested arrays are
  // balanced, and it is their depth alone that makes them a parse error.
  const Case cases[] = {
      {"empty batch", "[]\n", {kInvalid}},
      {"batch of one", "[{\"id\":1,\"method\":\"echo\"}]\n", {kInvalid}},
      {"string, number, true, null",
       "\"x\"\n7\ntrue\nnull\n",
       {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"two objects", "{}{}\n", {kParse}},
      {"object then text", "{\"id\":1,\"method\":\"echo\"} x\n", {kParse}},
      {"not JSON", "hello\n", {kParse}},
      {"nested too deeply", std::string(129, '[') + std::string(129, ']') + "\n", {kParse}},
      {"spaces only, carriage return only, empty", "   \n\r\n\n\r", {}},
      {"id without method",
       "{\"id\":7}\n",
       {R"({"error":{"code":-32600,"message":"Invalid request"},"id":7,"jsonrpc":"2.0"})"}},
      {"method not a string",
       "{\"id\":[1],\"method\":5}\n",
       {R"({"error":{"code":-32600,"message":"Invalid request"},"id":[1],"jsonrpc":"2.0"})"}},
      {"no id, no method", "{\"params\":{}}\n", {kInvalid}},
      {"agent replies",
       "{\"id\":7,\"result\":{}}\n{\"id\":7,\"error\":{}}\n{\"result\":null}\n",
       {}},
      {"notifications", "{\"method\":\"echo\"}\n{\"id\":null,\"method\":\"echo\"}\n", {}},
      {"no jsonrpc member",
       "{\"id\":1,\"method\":\"echo\"}\n",
       {R"({"id":1,"jsonrpc":"2.0","result":{"params":null}})"}},
      {"other jsonrpc value",
       "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"echo\",\"params\":[1]}\n",
       {R"({"id":1,"jsonrpc":"2.0","result":{"params":[1]}})"}},
      {"Unicode white space around, CRLF",
       "\u00a0\u2003{\"id\":1,\"method\":\"echo\"}\u3000\t\r\n",
       {R"({"id":1,"jsonrpc":"2.0","result":{"params":null}})"}},
      {"last line without line feed",
       "{\"id\":1,\"method\":\"echo\"}\n{\"id\":2,\"method\":\"echo\"}",
       {R"({"id":1,"jsonrpc":"2.0","result":{"params":null}})",
        R"({"id":2,"jsonrpc":"2.0","result":{"params":null}})"}},
      {"members sorted, text unescaped",
       "{\"method\":\"echo\",\"params\":{\"b\":\"é\",\"a\":{\"z\":1,\"y\":\"\\u00e9\"}},\"id\":1}"
       "\n",
       {R"({"id":1,"jsonrpc":"2.0","result":{"params":{"a":{"y":"é","z":1},"b":"é"}}})"}},
      {"unknown method reaches the router",
       "{\"id\":1,\"method\":\"tools/list\"}\n",
       {R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"}},
  };
  // One Runtime runs the cases in turn, so it has to be usable again after a run has returned.
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole list is compared, so a surplus reply fails a case just as a missing one does.
    EXPECT_EQ(serve_text(runtime, c.input), c.replies);
  }
}

TEST(McpServerTest, EchoesIdsUnchangedInType) {
  struct Case {
    const char* id_in;
    const char* id_out;
  };
  // The id goes through a parse and a print, so its type and value survive but its spelling may
  // not: 1e2 is read as a floating-point number and printed as 100.0, and an object's members come
  // back sorted. The two long integers are the largest unsigned and the smallest signed 64-bit
  // values, which would lose digits if they were held as a double.
  const Case cases[] = {
      {"7", "7"},
      {"\"7\"", "\"7\""},
      {"{\"b\":2,\"a\":1}", "{\"a\":1,\"b\":2}"},
      {"1e2", "100.0"},
      {"-1", "-1"},
      {"1.5", "1.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"false", "false"},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_in);
    // The id is pasted in as raw JSON, which is why a string id in the table carries its own
    // quotes.
    const std::string line = std::string("{\"id\":") + c.id_in + ",\"method\":\"echo\"}\n";
    EXPECT_THAT(serve_text(runtime, line),
                ElementsAre(std::string("{\"id\":") + c.id_out +
                            ",\"jsonrpc\":\"2.0\",\"result\":{\"params\":null}}"));
  }
}

// Whether a cancellation is a notification depends on the id, not on the method name. The first
// three lines have no id or a null one and become cancel calls; the last has id 5, so it is routed
// like any other request. The progress notification must leave no trace in the calls.
TEST(McpServerTest, HandsCancellationsToTheRouterAndIgnoresOtherNotifications) {
  StringLineReader reader(
      "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":3,\"reason\":\"x\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\"}\n"
      "{\"id\":null,\"method\":\"notifications/cancelled\",\"params\":1}\n"
      "{\"method\":\"notifications/progress\",\"params\":{}}\n"
      "{\"id\":5,\"method\":\"notifications/cancelled\"}\n");
  auto sink = std::make_shared<MemoryOutputSink>();
  ScriptedRouter router;
  Runtime runtime;
  ASSERT_TRUE(serve(runtime, reader, sink, router).outcome.has_value());
  // The router sees the params printed with sorted members, so reason comes before requestId
  // although it was sent after it. Missing params arrive as null.
  EXPECT_THAT(router.calls(),
              ElementsAre("cancel {\"reason\":\"x\",\"requestId\":3}", "cancel null", "cancel 1",
                          "route notifications/cancelled 5"));
}

TEST(McpServerTest, RepliesComeInTheOrderTheyAreQueued) {
  // A task's reply follows a later request answered at once; a request the
  // router holds on the loop is answered before the next line is read.
  StringLineReader reader(
      "{\"id\":1,\"method\":\"sleep\",\"params\":{\"ms\":300}}\n"
      "{\"id\":2,\"method\":\"hold\",\"params\":{\"ms\":50}}\n"
      "{\"id\":3,\"method\":\"echo\"}\n");
  auto sink = std::make_shared<MemoryOutputSink>();
  ScriptedRouter router;
  Runtime runtime;
  ASSERT_TRUE(serve(runtime, reader, sink, router).outcome.has_value());
  // Request 1 starts first but is ready only after 300 ms. Request 2 holds the loop for 50 ms and
  // is answered, then 3 is answered at once, giving the order 2, 3, 1. The sleep has to stay well
  // above the hold, or reply 1 could overtake reply 3.
  EXPECT_THAT(sink->lines(), ElementsAre(R"({"id":2,"jsonrpc":"2.0","result":{"held":50}})",
                                         R"({"id":3,"jsonrpc":"2.0","result":{"params":null}})",
                                         R"({"id":1,"jsonrpc":"2.0","result":{"slept":300}})"));
}

// The input ends right after the two requests, while both tasks are still asleep. The 1 s task
// must still deliver its reply, and the 30 s task must be dropped without one.
TEST(McpServerTest, EndOfInputWaitsForShortTasksAndAbortsLongOnes) {
  StringLineReader reader(
      "{\"id\":\"short\",\"method\":\"sleep\",\"params\":{\"ms\":1000}}\n"
      "{\"id\":\"long\",\"method\":\"sleep\",\"params\":{\"ms\":30000}}\n");
  auto sink = std::make_shared<MemoryOutputSink>();
  ScriptedRouter router;
  Runtime runtime;
  auto served = serve(runtime, reader, sink, router);
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_THAT(sink->lines(),
              ElementsAre(R"({"id":"short","jsonrpc":"2.0","result":{"slept":1000}})"));
  // Ids are recorded as JSON text, so the string id long appears with its quotes.
  EXPECT_THAT(router.cancelled(), ElementsAre("\"long\""));
  EXPECT_LT(served.took, kHangBound);
}

// The ids 7 and "7" differ only in type. The cancellation names the number, so the task with the
// string id must run on and reply after its 200 ms.
TEST(McpServerTest, CancelledTaskGetsNoReply) {
  StringLineReader reader(
      "{\"id\":7,\"method\":\"sleep\",\"params\":{\"ms\":30000}}\n"
      "{\"id\":\"7\",\"method\":\"sleep\",\"params\":{\"ms\":200}}\n"
      "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":7}}\n");
  auto sink = std::make_shared<MemoryOutputSink>();
  ScriptedRouter router;
  Runtime runtime;
  auto served = serve(runtime, reader, sink, router);
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_THAT(sink->lines(), ElementsAre(R"({"id":"7","jsonrpc":"2.0","result":{"slept":200}})"));
  // Without quotes this is the number 7; the string id would be recorded with quotes around it.
  EXPECT_THAT(router.cancelled(), ElementsAre("7"));
  EXPECT_LT(served.took, kHangBound);
}

// In UTF-8 the byte C3 opens a two-byte character, and 28 cannot be its second byte. The bad line
// is the third of four, so the test shows that neither it nor the good line after it is routed.
TEST(McpServerTest, InvalidUtf8EndsTheServerAtOnce) {
  StringLineReader reader(
      "{\"id\":1,\"method\":\"echo\"}\n"
      "{\"id\":2,\"method\":\"sleep\",\"params\":{\"ms\":30000}}\n"
      "{\"id\":3,\"method\":\"echo\",\"params\":\"\xC3\x28\"}\n"
      "{\"id\":4,\"method\":\"echo\"}\n");
  auto sink = std::make_shared<MemoryOutputSink>();
  ScriptedRouter router;
  Runtime runtime;
  auto served = serve(runtime, reader, sink, router);
  ASSERT_FALSE(served.outcome.has_value());
  EXPECT_EQ(served.outcome.error(), "stream did not contain valid UTF-8");
  EXPECT_THAT(router.calls(), ElementsAre("route echo 1", "route sleep 2"));
  EXPECT_LT(served.took, kHangBound);  // the sleeping task was not waited for
}

// The reader hands out one good line and then fails; its error text must come back unchanged as
// the result of the run.
TEST(McpServerTest, ReadFailureIsTheOutcome) {
  StringLineReader reader({"{\"id\":1,\"method\":\"echo\"}\n"},
                          {.pause = {}, .failure = "Input/output error"});
  auto sink = std::make_shared<MemoryOutputSink>();
  ScriptedRouter router;
  Runtime runtime;
  auto served = serve(runtime, reader, sink, router);
  ASSERT_FALSE(served.outcome.has_value());
  EXPECT_EQ(served.outcome.error(), "Input/output error");
}

TEST(McpServerTest, WriterFailureLosesLaterRepliesAndIsReportedAtTheEnd) {
  // The input keeps coming after the first write has failed; the loop reads
  // and routes all of it, and only the end reports the writer's error.
  StringLineReader reader({"{\"id\":1,\"method\":\"echo\"}\n",
                           "{\"id\":2,\"method\":\"echo\"}\n{\"id\":3,\"method\":\"echo\"}\n"},
                          {.pause = std::chrono::milliseconds(100), .failure = {}});
  auto sink = std::make_shared<MemoryOutputSink>("No space left on device");
  ScriptedRouter router;
  Runtime runtime;
  auto served = serve(runtime, reader, sink, router);
  ASSERT_FALSE(served.outcome.has_value());
  EXPECT_EQ(served.outcome.error(), "No space left on device");
  EXPECT_THAT(router.calls(), ElementsAre("route echo 1", "route echo 2", "route echo 3"));
  // The pause in the input gives the write of reply 1 time to fail before requests 2 and 3 are
  // read. Their replies must not be tried on the broken sink, so the count stays at one.
  EXPECT_EQ(sink->writes(), 1);
  EXPECT_THAT(sink->text(), IsEmpty());
}

// The real standard-input reader and standard-output sink, over pipes.
TEST(McpServerTest, ServesOverPipes) {
  auto in = test::make_pipe();
  auto out = test::make_pipe();
  ASSERT_TRUE(in && out) << "cannot make a pipe";
  // Larger than the usual 64 KiB pipe buffer on Linux, so this reply cannot pass through the
  // output pipe in one go.
  const std::string big(100000, 'x');
  constexpr int kRequests = 3000;
  // The input is more than a pipe holds, so it must be written while the server reads. Writing it
  // all beforehand on this thread would block for good.
  std::thread agent([&] {
    std::string text;
    for (int i = 0; i < kRequests; ++i) {
      text += "{\"id\":" + std::to_string(i) + ",\"method\":\"echo\"}\r\n";
    }
    text += "{\"id\":\"big\",\"method\":\"echo\",\"params\":\"" + big + "\"}";  // no final LF
    std::string_view rest = text;
    while (!rest.empty()) {
      // Pieces of 5000 bytes cut lines at arbitrary places, so the reader has to join them again.
      // A write may also take less than it was offered, hence the step forward by n.
      const auto n =
          ::write(in->write.get(), rest.data(), std::min<std::size_t>(rest.size(), 5000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing this end is what the server sees as the end of its input; without it the run would
    // not return.
    in->write.reset();
  });
  std::string output;
  // Drains the output while the server runs. If nobody read it, the pipe would fill up and the
  // sink could not finish its writes.
  std::thread host([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(out->read.get(), buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
  });
  ScriptedRouter router;
  {
    Runtime runtime;
    StdinLineReader reader(runtime.blocking_pool(), in->read.get());
    auto sink = std::make_shared<FdOutputSink>(runtime.blocking_pool(), out->write.get());
    EXPECT_TRUE(serve(runtime, reader, sink, router).outcome.has_value());
  }
  // This comes after the block above, because the sink was given the same descriptor, and before
  // the join of the host thread, whose read returns 0 only once the write end is closed.
  out->write.reset();
  agent.join();
  host.join();

  // The output may be looked at only now, since the host thread was appending to it until it was
  // joined.
  std::vector<std::string> lines;
  // Text after the last line feed would not be collected here, which is why the final character is
  // checked separately below.
  for (std::size_t start = 0, feed; (feed = output.find('\n', start)) != std::string::npos;
       start = feed + 1) {
    lines.push_back(output.substr(start, feed - start));
  }
  ASSERT_EQ(lines.size(), kRequests + 1u);
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(lines[0], R"({"id":0,"jsonrpc":"2.0","result":{"params":null}})");
  EXPECT_EQ(lines[kRequests - 1], "{\"id\":" + std::to_string(kRequests - 1) +
                                      ",\"jsonrpc\":\"2.0\",\"result\":{\"params\":null}}");
  EXPECT_EQ(lines[kRequests],
            "{\"id\":\"big\",\"jsonrpc\":\"2.0\",\"result\":{\"params\":\"" + big + "\"}}");
}

}  // namespace
}  // namespace halvane
