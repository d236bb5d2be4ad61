/*
 * Drives SeatClient over HTTPS against a peer process and checks both what call_seat returns and
 * what reached the peer. The usual path is to mint a token for the fixture's key, set the peer's
 * behaviour through its admin calls, run one call to its end and then read the peer's log. Fake
 * token sources stand in for sign-in and record how often a token was asked for and which were
 * given up. The peer is shared by the suite, so a reset comes before any new configuration. The
 * cancellation tests start their calls on a strand instead, so that they can be stopped midway.
 */
#include "seat/seat_client.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/failures.hpp"
#include "base/json_text.hpp"
#include "platform/runtime.hpp"
#include "support/peer_process.hpp"

namespace halvane {
namespace {

using nlohmann::json;
using test::PeerProcess;

// Compared as text inside whole request bodies, so the order of the members counts: they stand
// sorted by key, as nlohmann::json writes objects by default.
constexpr const char* kMeta =
    R"({"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"halvane-mcp","version":"0.1.0"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

// Hands out its tokens one after another: the current one until it is
// forgotten, as the real source keeps a token until the seat refuses it.
class ScriptedTokenSource final : public TokenSource {
 public:
  explicit ScriptedTokenSource(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  explicit ScriptedTokenSource(BridgeError failure) : failure_(std::move(failure)) {}

  asio::awaitable<std::expected<std::string, BridgeError>> get_seat_token() override {
    // Nothing is awaited while the lock is held, so the coroutine cannot suspend with it and
    // resume on another thread.
    std::lock_guard lock(mutex_);
    ++gets_;
    // Has to come before tokens_ is read: the constructor that takes a failure leaves that list
    // empty.
    if (failure_) co_return std::unexpected(*failure_);
    // The index stops at the last token: with two tokens and both forgotten, min(2, 1) is 1 and
    // the second is handed out again. An empty list would make size() - 1 wrap round and at(0)
    // throw.
    co_return tokens_.at(std::min(current_, tokens_.size() - 1));
  }
  asio::awaitable<void> forget_seat_token(std::string token) override {
    std::lock_guard lock(mutex_);
    forgotten_.push_back(token);
    // Moves on only if the refused token is the current one, so a late second report of the same
    // token skips nothing. With tokens A and B, forgetting A twice leaves B current, though
    // forgotten_ lists A twice.
    if (current_ < tokens_.size() && tokens_[current_] == token) ++current_;
    co_return;
  }
  int gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  std::vector<std::string> forgotten() const {
    std::lock_guard lock(mutex_);
    return forgotten_;
  }

 private:
  // Guards the changing state below, which the test thread reads while calls may run on the
  // runtime's executor; mutable lets the const accessors lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::optional<BridgeError> failure_;
  std::size_t current_ = 0;
  int gets_ = 0;
  std::vector<std::string> forgotten_;
};

// Waits for a token until cancelled, as the real source waits on its lock while
// another task renews; Asio throws from that wait once it is cancelled.
class StalledTokenSource final : public TokenSource {
 public:
  asio::awaitable<std::expected<std::string, BridgeError>> get_seat_token() override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Tells the test that the call has got as far as asking for a token. A promise takes one
    // value, so a second call on the same source would throw std::future_error.
    waiting.set_value();
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::unexpected(BridgeError::pass_through(0, "the timer ran out", std::nullopt));
  }
  asio::awaitable<void> forget_seat_token(std::string) override { co_return; }

  std::promise<void> waiting;
};

// Decodes the part between the two dots and does not check the signature. For "aa.bbb.cc" the dots
// are at 2 and 6, so substr(3, 3) gives "bbb". Text that is not base64url or not JSON gives a JSON
// null.
json jwt_payload(std::string_view jwt) {
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  const auto bytes = base64url_decode(jwt.substr(first + 1, second - first - 1));
  if (!bytes) return nullptr;
  return parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
      .value_or(nullptr);
}

class SeatClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new PeerProcess({"tests/peers/seat_peer.mjs"}); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // Makes a fresh key for each test. It must exist before mint() and make_client(), which both use
  // it: the token is minted for its public half and the client is given the same key. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    peer_->reset();
    auto key = generate_device_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    key_ = *key;
  }

  PeerProcess& peer() { return *peer_; }
  std::string seat_address() const { return peer_->url() + "/mcp"; }

  // The extra members pass to the peer beside the key, which is how a test gets a token that will
  // be refused, for example with {"expiresIn": -120}.
  std::string mint(json extra = json::object()) {
    extra["jwk"] = key_->public_jwk_json();
    return peer_->admin("POST", "seat-mint", extra)["token"].get<std::string>();
  }
  void configure(const json& config) { peer_->admin("POST", "seat-config", config); }
  void refuse(const json& answers) { peer_->admin("POST", "seat-refuse", {{"answers", answers}}); }
  json seat_state() { return peer_->admin("POST", "seat-state", json::object()); }
  // The seat POSTs in the peer's log, oldest first.
  std::vector<json> seat_posts() {
    std::vector<json> posts;
    for (auto& entry : peer_->log()) {
      if (entry["path"] == "/mcp") posts.push_back(entry);
    }
    return posts;
  }

  // An empty address stands for the peer's own, because a default argument cannot call the member
  // function seat_address(). The client trusts the peer's CA bundle, which lets the TLS handshake
  // with the peer succeed.
  std::unique_ptr<SeatClient> make_client(std::shared_ptr<TokenSource> tokens,
                                          std::string address = {}) {
    auto https = build_https_client(peer_->ca_bundle(), std::chrono::seconds(100), mebibytes(64));
    EXPECT_TRUE(https.has_value());
    return std::make_unique<SeatClient>(address.empty() ? seat_address() : address,
                                        std::move(*https), std::move(tokens), key_);
  }

  // Blocks until the coroutine has finished, so a test can read the peer's log right afterwards.
  // Tests that need several calls at once, or a call they can cancel, use co_spawn instead.
  std::expected<json, BridgeError> call(SeatClient& client, std::string method,
                                        std::optional<json> params = std::nullopt) {
    return runtime_.run(client.call_seat(std::move(method), std::move(params)));
  }

  static PeerProcess* peer_;
  // The clients are locals of the test bodies, so they are destroyed before the runtime.
  Runtime runtime_;
  DeviceKeyPtr key_;
};

PeerProcess* SeatClientTest::peer_ = nullptr;

TEST_F(SeatClientTest, NumbersRequestsAndSendsOnlyItsOwnMeta) {
  auto tokens = std::make_shared<ScriptedTokenSource>(std::vector{mint()});
  auto client = make_client(tokens);

  auto listed = call(*client, "tools/list");
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ((*listed)["tools"].size(), 5u);
  // The caller's _meta holds a progressToken that must not reach the seat; the expected body has
  // kMeta in its place.
  auto echoed =
      call(*client, "tools/call",
           json::parse(R"({"name":"echo","arguments":{"a":1},"_meta":{"progressToken":5}})"));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ((*echoed)["content"][0]["text"], R"({"a":1})");

  const auto posts = seat_posts();
  ASSERT_EQ(posts.size(), 2u);
  // Even a call without params sends a params object, to carry _meta. The text is exact: '_' sorts
  // before the lowercase letters, so _meta comes ahead of arguments and name in the second body.
  EXPECT_EQ(posts[0]["body"],
            std::string(R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{"_meta":)") +
                kMeta + "}}");
  EXPECT_EQ(posts[1]["body"],
            std::string(R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":)") +
                kMeta + R"(,"arguments":{"a":1},"name":"echo"}})");
  // One request for a token per call: the client asks its source again instead of keeping the
  // token itself.
  EXPECT_EQ(tokens->gets(), 2);
}

TEST_F(SeatClientTest, SendsItsHeadersInOrder) {
  const std::string token = mint();
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{token}));
  ASSERT_TRUE(call(*client, "tools/call", json{{"name", "echo"}}).has_value());

  const auto posts = seat_posts();
  ASSERT_EQ(posts.size(), 1u);
  std::vector<std::pair<std::string, std::string>> ours;
  const auto& raw = posts[0]["rawHeaders"];
  // The raw headers are one flat list of name, value, name, value, so the loop goes in steps of
  // two, and i + 1 < size keeps the value's index in range.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    const std::string name = raw[i];
    // These three are left out so that the order check covers just the headers named below.
    if (name != "Host" && name != "Content-Length" && name != "Accept-Encoding")
      ours.emplace_back(name, raw[i + 1]);
  }
  ASSERT_EQ(ours.size(), 7u) << posts[0]["rawHeaders"].dump();
  const std::vector<std::string> names = {"Authorization",        "DPoP",       "Accept",
                                          "MCP-Protocol-Version", "Mcp-Method", "Mcp-Name",
                                          "Content-Type"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ours[i].first, names[i]);
  EXPECT_EQ(ours[0].second, "DPoP " + token);
  EXPECT_EQ(ours[2].second, "application/json, text/event-stream");
  EXPECT_EQ(ours[3].second, "2026-07-28");
  EXPECT_EQ(ours[4].second, "tools/call");
  EXPECT_EQ(ours[5].second, "echo");
  EXPECT_EQ(ours[6].second, "application/json");
  // A DPoP proof names the URL it was made for, so its htu has to be the address the request went
  // to.
  EXPECT_EQ(jwt_payload(ours[1].second)["htu"], seat_address());
}

TEST_F(SeatClientTest, McpNameReachesTheSeatInAFormItDecodes) {
  struct Case {
    const char* label;
    const char* method;
    json params;
    std::string header;
  };
  // The name "café" is the UTF-8 bytes 63 61 66 C3 A9, in base64 Y2Fmw6k=, and goes inside the
  // =?base64?...?= wrapper. Plain ASCII names go as they are, and the uri is used when params has
  // no name.
  const Case cases[] = {
      {"non-ASCII tool", "tools/call", json{{"name", "café"}}, "=?base64?Y2Fmw6k=?="},
      {"plain tool", "tools/call", json{{"name", "fail"}}, "fail"},
      {"uri when there is no name", "resources/read", json{{"uri", "ui://x"}}, "ui://x"},
  };
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empties the log so that posts[0] belongs to this case. The client lives on, so its request
    // ids keep rising, but nothing here reads them.
    peer().reset();
    const auto outcome = call(*client, c.method, c.params);
    const auto posts = seat_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["headers"]["mcp-name"], c.header);
    // The seat refuses a name that does not decode to the body's target, so a
    // tool result proves the seat read the header as meant.
    if (std::string_view(c.method) == "tools/call") {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code, -32601) << "the seat's own error, passed through";
    }
  }
}

TEST_F(SeatClientTest, NonceDemandIsAnsweredWithTheSameTokenAndRequest) {
  configure({{"nonce", "nonce-1"}});
  const std::string token = mint();
  auto tokens = std::make_shared<ScriptedTokenSource>(std::vector{token});
  auto client = make_client(tokens);

  auto first = call(*client, "tools/call", json{{"name", "echo"}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Two POSTs but one request for a token: a demand for a nonce says nothing against the token, so
  // it is neither fetched again nor forgotten.
  EXPECT_EQ(tokens->gets(), 1);
  EXPECT_TRUE(tokens->forgotten().empty());
  EXPECT_EQ(client->seat_nonce(), "nonce-1");

  auto posts = seat_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["body"], posts[1]["body"]) << "a retry sends the same id";
  EXPECT_EQ(posts[0]["headers"]["authorization"], posts[1]["headers"]["authorization"]);
  // The first proof cannot hold a nonce, as the client has seen none yet. The second must be a
  // newly signed proof, since the nonce is inside the signed payload.
  EXPECT_FALSE(jwt_payload(posts[0]["headers"]["dpop"].get<std::string>()).contains("nonce"));
  EXPECT_EQ(jwt_payload(posts[1]["headers"]["dpop"].get<std::string>())["nonce"], "nonce-1");

  // The nonce is kept: the next call needs one POST.
  ASSERT_TRUE(call(*client, "tools/list").has_value());
  EXPECT_EQ(seat_posts().size(), 3u);
}

TEST_F(SeatClientTest, FirstUnauthorizedRenewsTheTokenOnceOnly) {
  const std::string expired = mint({{"expiresIn", -120}});
  const std::string wrong_audience = mint({{"aud", "https://elsewhere.example/mcp"}});
  const std::string good = mint();
  struct Case {
    const char* label;
    std::vector<std::string> tokens;
    std::optional<std::string> demanded_nonce;
    bool succeeds;
    int gets;
    std::vector<std::string> forgotten;
  };
  // In the first case the 401 makes the client forget the expired token, ask for the next and
  // succeed, so gets is 2. In the second, the new token is refused too; that refusal is final, so
  // wrong_audience is not reported as forgotten.
  const Case cases[] = {
      {"refused token is replaced", {expired, good}, std::nullopt, true, 2, {expired}},
      {"refused twice", {expired, wrong_audience}, std::nullopt, false, 2, {expired}},
      // The nonce retry uses the one retry, so the refused token is not renewed.
      {"nonce demand, then a refused token", {expired, good}, "n", false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    peer().reset();
    // Comes after the reset, so that a nonce demanded in one case is set up for that case alone.
    if (c.demanded_nonce) configure({{"nonce", *c.demanded_nonce}});
    auto tokens = std::make_shared<ScriptedTokenSource>(c.tokens);
    auto client = make_client(tokens);
    const auto outcome = call(*client, "tools/list");
    EXPECT_EQ(outcome.has_value(), c.succeeds);
    if (!c.succeeds) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(write_json(*outcome.error().data),
                R"({"error":"unauthorized","http_status":401,"source":"seat"})");
      EXPECT_EQ(outcome.error().code, 1401);
    }
    EXPECT_EQ(tokens->gets(), c.gets);
    EXPECT_EQ(tokens->forgotten(), c.forgotten);
    const auto posts = seat_posts();
    // Two POSTs in every case: there is a single retry, whether a nonce or a new token used it.
    // The retry repeats the body, and with it the request id.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0]["body"], posts[1]["body"]);
  }
}

TEST_F(SeatClientTest, EventStreamAnswerGivesTheResultAfterProgress) {
  // Nothing resets the peer between the two calls, so the second runs under the same setting.
  configure({{"mode", "sse"}, {"progress", 2}});
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}));
  auto outcome = call(*client, "tools/call", json{{"name", "wait"}, {"arguments", {{"ms", 0}}}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ((*outcome)["content"][0]["text"], "waited 0 ms");
  auto structured = call(*client, "tools/call", json{{"name", "structured"}});
  ASSERT_TRUE(structured.has_value());
  // Comparing the whole text shows that structuredContent and resultType reach the caller beside
  // content, not just the text part.
  EXPECT_EQ(
      write_json(*structured),
      R"({"content":[{"text":"{\"answer\":42}","type":"text"}],"resultType":"complete","structuredContent":{"answer":42}})");
}

TEST_F(SeatClientTest, RefusalsOverTheWireBecomeErrors) {
  struct Case {
    const char* label;
    json answer;
    std::string error;
  };
  // HTTP refusals map to the program's own codes, here 429 to 1429, 403 to 1403 and 502 to 1503,
  // while an error in JSON-RPC form keeps its own code, -32040. Details from headers go into the
  // message: Retry-After 12 becomes "in 12 seconds" and also retry_after in the data, but the
  // scope appears in the message alone.
  const Case cases[] = {
      {"429 with Retry-After", json::parse(R"({"status":429,"headers":[["Retry-After","12"]]})"),
       R"({"code":1429,"data":{"error":"rate_limited","http_status":429,"retry_after":12,"source":"seat"},"message":"The seat's request quota for this minute is used up: try again in 12 seconds."})"},
      {"403 with a scope challenge",
       json::parse(
           R"({"status":403,"headers":[["WWW-Authenticate","DPoP error=\"insufficient_scope\", scope=\"tools:read tools:call\""]]})"),
       R"({"code":1403,"data":{"error":"insufficient_scope","http_status":403,"source":"seat"},"message":"The seat refused: this token lacks the scope tools:read tools:call."})"},
      {"502 HTML",
       json::parse(
           R"({"status":502,"headers":[["Content-Type","text/html"]],"body":"<html>bad gateway</html>"})"),
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":502,"source":"seat"},"message":"The seat answered HTTP 502 with nothing this program reads."})"},
      {"entitlement error in an event stream after a result",
       {{"status", 200},
        {"headers", json::array({json::array({"Content-Type", "text/event-stream"})})},
        {"body",
         "data: {\"result\":{}}\n\ndata: "
         "{\"error\":{\"code\":-32040,\"data\":{\"error\":\"entitlement_required\",\"plan\":"
         "\"solo\",\"tool\":\"deploy\"},\"message\":\"Not allowed\"},\"id\":1}\n\n"}},
       R"({"code":-32040,"data":{"error":"entitlement_required","plan":"solo","tool":"deploy"},"message":"Not allowed. deploy is not in your plan (solo)."})"},
  };
  // One client serves all the cases, so its request ids go on counting. The last case is its
  // fourth call, yet the error in the stream has id 1; it must still be taken, and must win over
  // the result that came before it.
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    refuse(json::array({c.answer}));
    const auto outcome = call(*client, "tools/list");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(write_json(outcome.error().to_json()), c.error);
  }
}

TEST_F(SeatClientTest, TheSeatRefusesRequestsAbove2MiB) {
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}));
  // The argument alone is 2,097,152 bytes, exactly 2 MiB, so the JSON around it takes the body
  // over the limit. The client does not stop it: the refusal is the peer's HTTP 413, reported
  // under code 1403.
  const std::string big(2 * 1024 * 1024, 'x');
  const auto outcome =
      call(*client, "tools/call", json{{"name", "echo"}, {"arguments", {{"big", big}}}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(
      write_json(outcome.error().to_json()),
      R"({"code":1403,"data":{"error":"too_large","http_status":413,"source":"seat"},"message":"The seat refused the request: it is larger than the seat reads (2 MiB)."})");
}

TEST_F(SeatClientTest, FailuresBeforeAnAnswerAreTheProgramsOwn) {
  // No token: nothing is sent.
  auto no_token = make_client(std::make_shared<ScriptedTokenSource>(not_signed_in()));
  auto outcome = call(*no_token, "tools/list");
  ASSERT_FALSE(outcome.has_value());
  // The token source's error reaches the caller with its message unchanged.
  EXPECT_EQ(outcome.error().message, not_signed_in().message);
  EXPECT_TRUE(seat_posts().empty());

  // Nothing listens on port 1.
  auto unreachable = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}),
                                 "https://127.0.0.1:1/mcp");
  outcome = call(*unreachable, "tools/list");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, 1503);
  EXPECT_TRUE(outcome.error().message.starts_with("The seat could not be reached: "))
      << outcome.error().message;
  // No answer came, so there is no http_status, and the source is "shim" where refusals by the
  // seat say "seat".
  EXPECT_EQ(write_json(*outcome.error().data), R"({"error":"seat_unreachable","source":"shim"})");
}

TEST_F(SeatClientTest, ANonceArrivingWithALostBodyIsKept) {
  // The headers arrive whole, with the nonce among them, and the connection then drops during the
  // body.
  json answer = {{"status", 200}, {"body", std::string(4096, 'x')}, {"hangUp", "body"}};
  answer["headers"] = json::array({json::array({"DPoP-Nonce", "late"})});
  peer().script("POST /mcp", json::array({answer}));
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}));
  const auto outcome = call(*client, "tools/list");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().message.starts_with("The seat's answer could not be read: "))
      << outcome.error().message;
  // The nonce has to be stored as soon as the headers are in. If it waited for the body it would
  // be lost here, and the next call could spend its one retry on getting it again.
  EXPECT_EQ(client->seat_nonce(), "late");
}

TEST_F(SeatClientTest, ConcurrentCallsGetTheirOwnIds) {
  // The new client knows no nonce, so calls that start together can each be refused once and
  // retried, which mixes retries with first attempts.
  configure({{"nonce", "shared"}});
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}));
  constexpr int kCalls = 6;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kCalls; ++i) {
    // Shared with the handler, which runs after this pass of the loop has ended.
    auto promise = std::make_shared<std::promise<bool>>();
    done.push_back(promise->get_future());
    asio::co_spawn(runtime_.worker_executor(),
                   client->call_seat("tools/call", json{{"name", "echo"}}),
                   [promise](std::exception_ptr e, std::expected<json, BridgeError> r) {
                     promise->set_value(!e && r.has_value());
                   });
  }
  // Waits for every call before the log is read. EXPECT is used because an early return would
  // destroy the client while other calls still run on it.
  for (auto& f : done) EXPECT_TRUE(f.get());
  // A retry repeats its id, so the log may hold up to 12 POSTs, and the set folds the repeats. Six
  // different whole numbers with 1 as the lowest and 6 as the highest can only be 1 to 6.
  std::set<json> ids;
  for (const auto& post : seat_posts())
    ids.insert(parse_json(post["body"].get<std::string>())->at("id"));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kCalls);
}

TEST_F(SeatClientTest, CancellationAbandonsTheRequestInFlight) {
  auto client = make_client(std::make_shared<ScriptedTokenSource>(std::vector{mint()}));
  asio::cancellation_signal signal;
  std::promise<std::expected<json, BridgeError>> result;
  // The signal may only be emitted where the call runs: one strand for both.
  auto executor = asio::make_strand(runtime_.worker_executor());
  asio::co_spawn(
      executor,
      client->call_seat("tools/call", json{{"name", "wait"}, {"arguments", {{"ms", 60000}}}}),
      asio::bind_cancellation_slot(
          signal.slot(), [&](std::exception_ptr e, std::expected<json, BridgeError> r) {
            // An exception is turned into an error with another message, so the check on the
            // message below fails instead of the test hanging.
            if (e) r = std::unexpected(BridgeError::pass_through(0, "exception", std::nullopt));
            result.set_value(std::move(r));
          }));
  // Bounded waits for the peer to see the request, then the disconnect.
  const auto wait_for = [&](const char* member, int value) {
    // At most 600 pauses of 50 ms, so about 30 seconds plus the time of the admin calls; the
    // tool's own wait of 60,000 ms is longer than that.
    for (int i = 0; i < 600 && seat_state()[member] != value; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seat_state()[member] == value;
  };
  // Cancelling before the peer has the request would test something else: there would be no
  // request in flight for it to see aborted.
  ASSERT_TRUE(wait_for("accepted", 1));
  asio::post(executor, [&] { signal.emit(asio::cancellation_type::terminal); });
  const auto outcome = result.get_future().get();
  ASSERT_FALSE(outcome.has_value());
  // A cancelled call ends as an ordinary error value, with the same opening words as a failed
  // connection.
  EXPECT_EQ(outcome.error().message, "The seat could not be reached: cancelled");
  // Polled, because the peer may notice the closed connection some time after the call has
  // returned.
  EXPECT_TRUE(wait_for("aborted", 1)) << "the connection to the seat was closed";
}

TEST_F(SeatClientTest, CancellationWhileWaitingForATokenIsAValueNotAThrow) {
  auto tokens = std::make_shared<StalledTokenSource>();
  auto client = make_client(tokens);
  asio::cancellation_signal signal;
  // The flag is kept apart from the result because with an exception Asio passes a
  // default-constructed expected, which holds a value and would look like success.
  std::promise<std::pair<bool, std::expected<json, BridgeError>>> result;
  auto executor = asio::make_strand(runtime_.worker_executor());
  asio::co_spawn(executor, client->call_seat("tools/list", std::nullopt),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr e, std::expected<json, BridgeError> r) {
                       result.set_value({e != nullptr, std::move(r)});
                     }));
  // The promise is set just before the timer wait, in the same run of the coroutine. As the strand
  // runs one thing at a time, the posted signal cannot fire until the coroutine has suspended on
  // the timer.
  tokens->waiting.get_future().wait();
  asio::post(executor, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto [threw, outcome] = result.get_future().get();
  EXPECT_FALSE(threw);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "The seat could not be reached: cancelled");
  // The call was stopped before it had a token, so nothing may have been sent.
  EXPECT_TRUE(seat_posts().empty());
}

}  // namespace
}  // namespace halvane
