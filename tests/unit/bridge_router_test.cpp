/*
 * Runs whole sessions of the bridge against a seat played by a script, and checks the reply lines
 * and what is written to standard error. A test sets up a ScriptedSeat, joins its requests into
 * one input and hands both to serve, which returns once the server has finished with that input. A
 * slow call does not hold up later ones, so the tests use delays in milliseconds to fix the order
 * of replies. Those delays must suit two limits: the router's wait for instructions and the
 * server's grace after the end of input.
 */
#include "serve/bridge_router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/failures.hpp"
#include "base/json_text.hpp"
#include "serve/mcp_server.hpp"
#include "support/memory_diagnostic_sink.hpp"
#include "support/memory_output_sink.hpp"
#include "support/string_line_reader.hpp"

namespace halvane {
namespace {

using nlohmann::json;
using test::MemoryDiagnosticSink;
using test::MemoryOutputSink;
using test::StringLineReader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A seat that answers from a script: tools named "slow-N" wait N ms, "boom"
// gives a seat refusal, server/discover gives instructions or fails. Like the
// real seat client, a discover cut off while it waits gives the cancelled
// error instead of throwing.
class ScriptedSeat {
 public:
  // Atomic, as seen_ is locked, because answers run inside the runtime and several can be under
  // way together.
  std::atomic<int> discover_calls{0};
  std::atomic<bool> discover_fails{false};
  // Read without a lock while serving, as instructions is, so both must be set before serve
  // starts.
  std::string discover_failure = "refused";
  std::atomic<int> discover_delay_ms{0};
  // With nullopt the discover result has no such member; a value that is not a string is sent as
  // it stands.
  std::optional<json> instructions = json("Use the echo tool.");

  // The callable holds a plain pointer to this seat, so the seat must outlive the router that uses
  // it. The lambda is no coroutine itself: it moves its arguments into answer, whose frame keeps
  // them, so a waiting answer does not lean on the lambda's captures.
  CallSeat call() {
    return [this](std::string method, json params) {
      return answer(std::move(method), std::move(params));
    };
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // The timer lives in this coroutine's frame, so it lasts as long as the wait. A cancelled wait
  // throws std::system_error, which answer catches for a discover and lets through for a tool
  // call.
  static asio::awaitable<void> pause(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<std::expected<json, BridgeError>> answer(std::string method, json params) {
    {
      // Recorded before any wait, so a call that is later cancelled still shows in seen(). The
      // block ends the lock before the first co_await: a std::mutex has to be released by the
      // thread that took it, and a coroutine may resume on another.
      std::lock_guard lock(mutex_);
      seen_.push_back(method + " " + write_json(params));
    }
    if (method == "server/discover") {
      ++discover_calls;
      if (discover_delay_ms > 0) {
        try {
          co_await pause(discover_delay_ms);
        } catch (const std::system_error&) {
          co_return std::unexpected(seat_unreachable("cancelled"));
        }
      }
      // Looked at after the delay, so a seat can be set to be slow and failing at once.
      if (discover_fails) co_return std::unexpected(seat_unreachable(discover_failure));
      json result = json::object();
      if (instructions) result["instructions"] = *instructions;
      co_return result;
    }
    const std::string name = params.value("name", "");
    // For "slow-400" the text from position 5 is "400", a wait of 400 ms. std::stoi throws when no
    // number follows the dash.
    if (name.rfind("slow-", 0) == 0) co_await pause(std::stoi(name.substr(5)));
    if (name == "boom") {
      // No waiting time is given here; the test of seat errors expects the reply to say 60
      // seconds.
      co_return std::unexpected(seat_rate_limited(std::nullopt));
    }
    // The "b" before "a" is deliberate input for the sorting: replies show them as "a", "b". The
    // members resultType and structuredContent let the tests see what is taken out for older
    // protocol versions.
    co_return json::parse(
        R"({"content":[{"text":"ok","type":"text"}],"resultType":"complete","structuredContent":{"b":2,"a":1}})");
  }

  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

struct Served {
  std::vector<std::string> replies;
  std::vector<std::string> diagnostics;  // each whole write to standard error
};

// Serves one input from start to end with a router of its own, so instructions kept by one run
// never reach the next. The output is read after run has come back, when the session is over. The
// limit of 10 seconds is longer than any delay set in these tests, so a timeout shows only where a
// test passes a shorter one.
Served serve(ScriptedSeat& seat, std::string input,
             std::chrono::milliseconds instructions_limit = std::chrono::seconds(10)) {
  Runtime runtime;
  StringLineReader reader(std::move(input));
  auto sink = std::make_shared<MemoryOutputSink>();
  MemoryDiagnosticSink diagnostics;
  BridgeRouter router(seat.call(), diagnostics, instructions_limit);
  auto outcome = runtime.run(run_mcp_server(reader, sink, router, runtime));
  EXPECT_TRUE(outcome.has_value());
  return {sink->lines(), diagnostics.writes()};
}

// One request as one line; the newline at the end lets callers join requests with a plus. The
// version is put in without escaping, so it must hold no quotes or backslashes.
std::string initialize(int id, const char* version) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + version + "\"}}\n";
}

// A bare member without braces, to be placed inside a params object. A request that carries it is
// answered without an initialize before it.
constexpr const char* kPerRequestMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// The start of the instructions text in all cases; one space follows, then the seat's own words or
// the reason it could not be reached.
constexpr const char* kFixed =
    "This server is halvane-mcp, a bridge on this machine to one seat in an end-to-end "
    "encrypted group. The seat itself runs elsewhere and is reached over HTTPS.";

TEST(BridgeRouterTest, InitializesAndShapesToolResultsPerVersion) {
  struct Case {
    const char* label;
    std::string input;
    std::string call_reply;
  };
  // The member "extra" is there to be dropped: the seat must get the name and the arguments alone.
  // In the per-request case _meta is dropped on the way too.
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"x":1},"extra":true}})"
      "\n";
  // One seat answer comes out in three shapes: 2025-03-26 keeps only content, 2025-06-18 keeps
  // structuredContent as well, and the per-request form also keeps resultType.
  const Case cases[] = {
      {"2025-03-26 loses structured content", initialize(1, "2025-03-26") + call,
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}]}})"},
      {"2025-06-18 keeps structured content", initialize(1, "2025-06-18") + call,
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}],"structuredContent":{"a":1,"b":2}}})"},
      {"per-request passes everything on",
       std::string(
           R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":{"x":1},)") +
           kPerRequestMeta + "}}\n",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}],"resultType":"complete","structuredContent":{"a":1,"b":2}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedSeat seat;
    const Served run = serve(seat, c.input);
    ASSERT_FALSE(run.replies.empty());
    // The last reply is the call's: two of the cases have the initialize reply before it, the
    // per-request case has nothing before it.
    EXPECT_EQ(run.replies.back(), c.call_reply);
    EXPECT_THAT(seat.seen().back(), R"(tools/call {"arguments":{"x":1},"name":"echo"})");
  }
}

TEST(BridgeRouterTest, InitializeReplyCarriesTheSeatsInstructionsFetchedOnce) {
  ScriptedSeat seat;
  const std::string discover =
      std::string(R"({"id":3,"method":"server/discover","params":{)") + kPerRequestMeta + "}}\n";
  // The version 2099-01-01 is not a known one, so the reply offers 2025-11-25, the newest that
  // initialize can settle on; 2024-11-05 is known and comes back unchanged.
  const Served run =
      serve(seat, initialize(1, "2099-01-01") + initialize(2, "2024-11-05") + discover);
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(
      run.replies[0],
      std::string(
          R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")") +
          kFixed +
          R"( Use the echo tool.","protocolVersion":"2025-11-25","serverInfo":{"name":"halvane-mcp","version":"0.1.0"}}})");
  EXPECT_THAT(run.replies[1], ::testing::HasSubstr(R"("protocolVersion":"2024-11-05")"));
  EXPECT_EQ(
      run.replies[2],
      std::string(
          R"({"id":3,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"halvane-mcp","version":"0.1.0"}},"cacheScope":"private","capabilities":{"tools":{}},"instructions":")") +
          kFixed +
          R"( Use the echo tool.","resultType":"complete","supportedVersions":["2026-07-28","2024-11-05","2025-03-26","2025-06-18","2025-11-25"],"ttlMs":0}})");
  // Three replies carried the instructions, yet the seat was asked once: a successful answer is
  // kept for later requests.
  EXPECT_EQ(seat.discover_calls, 1);
  EXPECT_THAT(run.diagnostics, IsEmpty());
}

TEST(BridgeRouterTest, InstructionsFailuresAreToldAndAskedAgain) {
  struct Case {
    const char* label;
    bool fails;
    int delay_ms;
    std::optional<json> instructions;
    std::string text;
    // Empty when nothing is to be reported. The checks below also take it as the mark of success,
    // which sets how many discover calls they expect.
    std::string diagnostic;
    std::string failure = "refused";
  };
  // The number 5 as instructions counts as an answer without words, not as a failure: nothing
  // follows the space, nothing is reported, and the seat is not asked again.
  const Case cases[] = {
      {"no instructions string leaves a trailing space", false, 0, json(5),
       std::string(kFixed) + " ", ""},
      {"seat refuses", true, 0, json("x"),
       std::string(kFixed) +
           " The seat could not be reached just now: The seat could not be reached: refused",
       "halvane-mcp: the seat could not be asked about itself (The seat could not be reached: "
       "refused)\n"},
      {"seat too slow", false, 2000, json("x"),
       std::string(kFixed) +
           " The seat could not be reached just now: The seat did not answer in time.",
       "halvane-mcp: the seat could not be asked about itself (The seat did not answer in "
       "time.)\n"},
      // The agent gets the seat's words exactly; a person's terminal gets them
      // escaped, so no line of ours can be forged.
      {"a seat reason with control characters", true, 0, json("x"),
       std::string(kFixed) +
           " The seat could not be reached just now: The seat could not be reached: "
           "no\nhalvane-mcp: forged\x1b[2J",
       "halvane-mcp: the seat could not be asked about itself (The seat could not be reached: "
       "no\\nhalvane-mcp: forged\\x1b[2J)\n",
       "no\nhalvane-mcp: forged\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedSeat seat;
    seat.discover_fails = c.fails;
    seat.discover_failure = c.failure;
    seat.discover_delay_ms = c.delay_ms;
    seat.instructions = c.instructions;
    // The limit of 300 ms cuts off the case that waits 2000 ms. The scripted seat then gives
    // "cancelled", but the expected text says that the seat did not answer in time, so the router
    // has to tell its own limit from a refusal by the seat.
    const Served run = serve(seat, initialize(1, "2025-06-18") + initialize(2, "2025-06-18"),
                             std::chrono::milliseconds(300));
    ASSERT_EQ(run.replies.size(), 2u);
    const json first = json::parse(run.replies[0]);
    // Compared after parsing, so the newline and the escape character must arrive as the real
    // characters, whatever JSON escapes carried them.
    EXPECT_EQ(first["result"]["instructions"], c.text);
    // A failure keeps nothing, so the second initialize asks again.
    EXPECT_EQ(seat.discover_calls, c.diagnostic.empty() ? 1 : 2);
    if (!c.diagnostic.empty()) {
      // Two initialize requests, two failures, and one whole write for each.
      EXPECT_THAT(run.diagnostics, ElementsAre(c.diagnostic, c.diagnostic));
    }
  }
}

// The end of input aborts a discover still waiting for the seat after the
// grace: no reply, and no word about the seat, which did nothing wrong.
TEST(BridgeRouterTest, AbortedDiscoverIsNotAnsweredAndNotReported) {
  ScriptedSeat seat;
  // Below the 10 seconds that serve allows by default, so it is the end of input that stops this
  // discover and not the instructions limit, which would have been reported.
  seat.discover_delay_ms = 5000;
  const Served run = serve(seat, std::string(R"({"id":"d","method":"server/discover","params":{)") +
                                     kPerRequestMeta + "}}\n");
  EXPECT_THAT(run.replies, IsEmpty());
  EXPECT_THAT(run.diagnostics, IsEmpty());
  EXPECT_EQ(seat.discover_calls, 1);
}

TEST(BridgeRouterTest, RepliesInTheOrderTheSeatAnswersAndCarriesSeatErrors) {
  ScriptedSeat seat;
  const Served run =
      serve(seat, initialize(1, "2025-06-18") +
                      R"({"id":"slow","method":"tools/call","params":{"name":"slow-400"}})"
                      "\n"
                      R"({"id":"boom","method":"tools/call","params":{"name":"boom"}})"
                      "\n");
  // The slow call is sent first and waits 400 ms, so the refusal overtakes it: initialize, "boom",
  // "slow".
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(
      run.replies[1],
      R"({"error":{"code":1429,"data":{"error":"rate_limited","http_status":429,"retry_after":60,"source":"seat"},"message":"The seat's request quota for this minute is used up: try again in 60 seconds."},"id":"boom","jsonrpc":"2.0"})");
  EXPECT_THAT(run.replies[2], ::testing::StartsWith(R"({"id":"slow",)"));
}

// Keys keep their JSON type. The calls have the number 7 and the string "8"; cancelling the string
// "7" or the number 8 matches neither, and params given as an array are passed over. Only the
// number 7 stops its call, which gets no reply. The delay of 800 ms keeps both calls waiting while
// the cancellations arrive, and must stay within the grace after the end of input or "8" would be
// lost.
TEST(BridgeRouterTest, CancellationStopsOnlyTheRequestWithThatKey) {
  ScriptedSeat seat;
  const Served run = serve(
      seat, initialize(1, "2025-06-18") +
                R"({"id":7,"method":"tools/call","params":{"name":"slow-800"}})"
                "\n"
                R"({"id":"8","method":"tools/call","params":{"name":"slow-800"}})"
                "\n"
                R"({"method":"notifications/cancelled","params":{"requestId":"7"}})"
                "\n"
                R"({"method":"notifications/cancelled","params":{"requestId":8}})"
                "\n"
                R"({"method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})"
                "\n"
                R"({"method":"notifications/cancelled","params":[7]})"
                "\n"
                R"({"id":9,"method":"tools/call","params":{"name":"echo"}})"
                "\n");
  std::vector<std::string> ids;
  // Written back as JSON so that the quotes stay, and the string "8" cannot pass for the number 8.
  for (const auto& r : run.replies) ids.push_back(write_json(json::parse(r)["id"]));
  EXPECT_THAT(ids, ElementsAre("1", "9", "\"8\""));
}

// Both calls use id 5, and the later one takes over that key, so the cancellation finds the call
// of 900 ms. The replies are then the one to initialize and one for id 5; stopping both calls or
// neither would change the count.
TEST(BridgeRouterTest, ASecondRequestWithTheSameIdTakesTheFirstsPlace) {
  ScriptedSeat seat;
  const Served run =
      serve(seat, initialize(1, "2025-06-18") +
                      R"({"id":5,"method":"tools/call","params":{"name":"slow-300"}})"
                      "\n"
                      R"({"id":5,"method":"tools/call","params":{"name":"slow-900"}})"
                      "\n"
                      R"({"method":"notifications/cancelled","params":{"requestId":5}})"
                      "\n");
  // The cancellation reaches only the second; the first still answers.
  ASSERT_EQ(run.replies.size(), 2u);
  EXPECT_THAT(run.replies[1], ::testing::StartsWith(R"({"id":5,)"));
}

// A ping is answered before any initialize, while tools/list is refused there with the supported
// versions. Once initialize has settled on 2025-06-18, server/discover without _meta is an unknown
// method. A tool name that is the number 5 counts as no name.
TEST(BridgeRouterTest, AnswersProtocolErrorsWithoutTheSeat) {
  ScriptedSeat seat;
  const Served run = serve(seat, R"({"id":1,"method":"tools/list"})"
                                 "\n"
                                 R"({"id":2,"method":"ping"})"
                                 "\n" +
                                     initialize(3, "2025-06-18") +
                                     R"({"id":4,"method":"server/discover"})"
                                     "\n"
                                     R"({"id":5,"method":"tools/call","params":{"name":5}})"
                                     "\n");
  ASSERT_EQ(run.replies.size(), 5u);
  EXPECT_THAT(run.replies[0],
              ::testing::StartsWith(R"({"error":{"code":-32600,"data":{"supported":)"));
  EXPECT_EQ(run.replies[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(run.replies[3],
            R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      run.replies[4],
      R"({"error":{"code":-32602,"message":"Invalid params: no tool name"},"id":5,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace halvane
