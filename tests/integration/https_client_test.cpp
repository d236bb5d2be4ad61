/*
 * Sends requests through HttpsClient to peers on this machine and checks both the result and what
 * the peer saw. The fixture shares one PeerProcess, which is scripted with answers by method and
 * path and reports its requests and connections through log() and stats(). send_sync() runs one
 * request to its end; the tests of cancelling, of many requests at once and of freed memory start
 * send() themselves. Scripts must be set after the reset that comes before each test. The system
 * store test uses no fixture and runs its own program a second time.
 */
#include "platform/https_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_string.hpp"
#include "support/burst_tls_peer.hpp"
#include "support/child_process.hpp"
#include "support/freed_memory_watch.hpp"
#include "support/peer_process.hpp"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FreedMemoryWatch;
using test::PeerProcess;
using Result = std::expected<HttpResponse, HttpFailure>;

// Throws when the client cannot be built, which ends the test with the reason at once. The two
// limits are separate arguments so that a test can shorten one and leave the other long.
HttpsClient make_client(const std::optional<TrustBundle>& bundle,
                        std::chrono::milliseconds total = 30s,
                        std::chrono::milliseconds connect = 10s) {
  auto client = HttpsClient::build(bundle, {total, connect});
  if (!client) throw std::runtime_error("client not built: " + client.error());
  return std::move(*client);
}

// run() returns when the coroutine has finished and nothing else is pending, so the result is set
// by then; an exception thrown by the coroutine leaves through run() to the caller. Each call has
// an io_context of its own, so a connection kept by the client must outlast the context it was
// opened on.
Result send_sync(const HttpsClient& client, HttpRequest request) {
  asio::io_context context;
  std::optional<Result> result;
  asio::co_spawn(context, client.send(std::move(request)), [&](std::exception_ptr e, Result r) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(r));
  });
  context.run();
  return std::move(*result);
}

Result get(const HttpsClient& client, std::string url) {
  return send_sync(client, {"GET", std::move(url), {}, std::nullopt});
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Serves as the message for either outcome, so it looks at the result first and reads error() only
// when there is one.
std::string failure_of(const Result& result) {
  return result ? "succeeded with " + std::to_string(result->status) : result.error().message;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer; headers go as [[name, value], ...] to keep order and repeats.
json answer(int status, const HeaderList& headers = {}, std::string body = "") {
  json list = json::array();
  for (const auto& [name, value] : headers) list.push_back(json::array({name, value}));
  json out = json::object();
  out["status"] = status;
  out["headers"] = list;
  out["body"] = std::move(body);
  return out;
}

// Adds one more instruction for the peer to an answer, such as "delayMs" or "hangUp". It works on
// its own copy and hands that back, so calls can be nested.
json with(json answer, const char* name, json value) {
  answer[name] = std::move(value);
  return answer;
}

// A loopback port that accepts TCP connections into its backlog but never
// answers, so a client's TLS handshake stalls; pending() tells whether any
// connection reached it.
class SilentListener {
 public:
  // Port 0 lets the system pick a free port, which address() reads back. Opening the acceptor is
  // enough for the kernel to complete TCP connections, even though nobody accepts them.
  SilentListener() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Without this, pending() would block until somebody connected; now it gets an error at once
    // when the backlog is empty.
    acceptor_.non_blocking(true);
  }
  [[nodiscard]] std::string address(std::string_view scheme) const {
    return std::string(scheme) +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Takes the connection out of the backlog and closes it on return, so a second call asks about
  // the next connection, not the same one.
  [[nodiscard]] bool pending() {
    asio::ip::tcp::socket socket(context_);
    std::error_code ec;
    acceptor_.accept(socket, ec);
    return !ec;
  }

 private:
  // Must stay above the acceptor, which is built on it and has to be destroyed before it.
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
};

// One peer process lives for the whole suite, and reset() clears its scripts and log before each
// test. Tests that count connections compare two readings of stats() instead of relying on a
// total.
class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new PeerProcess(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }

  static PeerProcess& peer() { return *peer_; }
  static HttpsClient trusting_client() { return make_client(peer_->ca_bundle()); }

 private:
  static PeerProcess* peer_;
};

PeerProcess* HttpsClientTest::peer_ = nullptr;

TEST_F(HttpsClientTest, AnswerKeepsStatusRepeatedHeadersInOrderAndBody) {
  peer().script("GET /hello", {answer(201, {{"X-A", "1"}, {"X-B", "b"}, {"x-a", "2"}}, "héllo")});
  auto result = get(trusting_client(), peer().url() + "/hello?q=1");
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "héllo");
  // The peer may add headers of its own, so the count is a lower bound and the scripted ones are
  // looked for at the front.
  ASSERT_GE(result->headers.size(), 3u);
  EXPECT_EQ(result->headers[0].name, "X-A");
  EXPECT_EQ(result->headers[1].name, "X-B");
  EXPECT_EQ(result->headers[2].name, "x-a");
  // values() ignores letter case in names and keeps the order of arrival, so X-A: 1 and x-a: 2
  // both come back, the first one first.
  EXPECT_EQ(result->values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(result->values("x-missing").empty());
}

// Records that reach the socket together are read together; the ones read
// ahead of the record being opened must still be handed over, not waited for
// on a socket that has nothing more to give while the peer keeps it open.
TEST_F(HttpsClientTest, AnAnswerWhoseRecordsArriveTogetherIsReadWhole) {
  struct Case {
    const char* label;
    std::size_t body_bytes;
    std::size_t record_bytes;
  };
  // The rows give one record of 5 bytes, 30 records of 100 bytes, and two records of 16384 bytes,
  // the most that TLS allows in one, followed by a record of 100.
  const Case cases[] = {
      {"a short body after its own header record", 5, 5},
      {"many small records", 3000, 100},
      {"full records and a short last one", 2 * 16384 + 100, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body(c.body_bytes, 'r');
    // Puts a changing letter at each seventh byte, 'a' at 0, 'h' at 7, 'o' at 14, so that a record
    // in the wrong place makes the body differ.
    for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
    // Uses the certificate and key of the shared peer, so the same CA bundle covers this one too.
    test::BurstTlsPeer burst(peer().dir() + "/peer-server.pem", peer().dir() + "/peer-server.key",
                             body, c.record_bytes);
    // A client that waits for the rest would wait out this time instead.
    auto result = get(make_client(peer().ca_bundle(), 10s), burst.url() + "/burst");
    ASSERT_TRUE(result) << failure_of(result);
    EXPECT_EQ(result->body, body);
  }
}

TEST_F(HttpsClientTest, PostSendsHeadersInOrderAndBodyUnchangedWithDefaultsOnly) {
  peer().script("POST /echo", {answer(200)});
  // The length is given because the text holds a NUL, where a plain C string would end: 7
  // characters of JSON, the NUL and 4 more make 12.
  const std::string body("{\"a\":1}\0tail", 12);
  HttpRequest request{"POST",
                      peer().url() + "/echo",
                      {{"X-First", "1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}},
                      body};
  auto result = send_sync(trusting_client(), std::move(request));
  ASSERT_TRUE(result) << failure_of(result);

  const json entry = peer().log().at(0);
  EXPECT_EQ(entry["body"], body);
  const json& headers = entry["headers"];
  EXPECT_EQ(headers["x-empty"], "");
  // libcurl sends this Accept header by default, while the two headers checked for absence below
  // would have to be asked for.
  EXPECT_EQ(headers["accept"], "*/*");
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_FALSE(headers.contains("user-agent"));
  EXPECT_FALSE(headers.contains("accept-encoding"));
  std::vector<std::string> names;
  // rawHeaders holds names and values in turn, so a step of 2 visits the names. Unlike "headers",
  // it keeps their letter case and their order.
  for (std::size_t i = 0; i < entry["rawHeaders"].size(); i += 2)
    names.push_back(entry["rawHeaders"][i]);
  const auto first = std::ranges::find(names, "X-First");
  ASSERT_NE(first, names.end());
  EXPECT_LT(first, std::ranges::find(names, "X-Empty"));
  EXPECT_LT(std::ranges::find(names, "X-Empty"), std::ranges::find(names, "Content-Type"));
}

TEST_F(HttpsClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  // A CR LF in a value would start a second header, and a line feed or colon would end a name
  // early. The value with a NUL needs its length spelt out, or it would be cut to "a".
  for (const HttpHeader& header :
       {HttpHeader{"Mcp-Name", "x\r\nX-Evil: 1"}, HttpHeader{"Bad\nName", "v"},
        HttpHeader{"Colon:", "v"}, HttpHeader{"", "v"},
        HttpHeader{"Nul", std::string("a\0b", 3)}}) {
    SCOPED_TRACE(header.name);
    auto result =
        send_sync(trusting_client(), {"GET", peer().url() + "/x", {header}, std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid request header");
  }
  // Refusing is not enough: nothing may have reached the peer, not even a request without the bad
  // header.
  EXPECT_EQ(peer().stats()["requests"], 0);
}

TEST_F(HttpsClientTest, TrustComesOnlyFromTheBundle) {
  PeerProcess other;
  const std::string own_key = read_file(peer().dir() + "/peer-server.key");
  // The key block stands between the two certificates, so reading must pass over it and go on to
  // the one behind.
  const std::string both = other.ca_bundle().pem + own_key + peer().ca_bundle().pem;
  struct Case {
    const char* label;
    std::optional<TrustBundle> bundle;
    bool reaches_peer;
    bool reaches_other;
  };
  // A missing bundle and a bundle without any certificate end the same way here, with neither peer
  // reached.
  const Case cases[] = {
      {"system store does not know the test CA", std::nullopt, false, false},
      {"the peer's own CA", peer().ca_bundle(), true, false},
      {"another CA only", other.ca_bundle(), false, true},
      {"two CERTIFICATE blocks and a key block", TrustBundle{both}, true, true},
      {"no CERTIFICATE block at all", TrustBundle{own_key}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpsClient client = make_client(c.bundle);
    auto to_peer = get(client, peer().url() + "/__admin/stats");
    auto to_other = get(client, other.url() + "/__admin/stats");
    EXPECT_EQ(to_peer.has_value(), c.reaches_peer) << failure_of(to_peer);
    EXPECT_EQ(to_other.has_value(), c.reaches_other) << failure_of(to_other);
    if (!to_peer) {
      // The handshake fails before there is any HTTP answer, so answered is false. The message
      // must also leave out the address that was asked for.
      EXPECT_FALSE(to_peer.error().answered);
      EXPECT_EQ(to_peer.error().message.find(peer().url()), std::string::npos);
    }
  }
}

TEST_F(HttpsClientTest, BrokenCertificateBlockIsBuilderError) {
  // The markers are right but the content is no certificate. It follows a good block, so one
  // usable certificate does not excuse a broken one, whereas a block of another kind is passed
  // over.
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  auto client = HttpsClient::build(TrustBundle{peer().ca_bundle().pem + broken}, {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "builder error");
  auto built = build_https_client(peer().ca_bundle(), 20s, mebibytes(1));
  EXPECT_TRUE(built);
}

TEST_F(HttpsClientTest, OnlyHttpsIsRequestedEvenThroughRedirects) {
  SilentListener plain;
  // The redirect itself arrives over HTTPS from a trusted peer, so what has to stop the request is
  // the scheme of the new address.
  peer().script("GET /to-http", {answer(302, {{"Location", plain.address("http") + "/landing"}})});
  struct Case {
    const char* label;
    std::string url;
  };
  const Case cases[] = {{"http address", plain.address("http") + "/x"},
                        {"redirect to http", peer().url() + "/to-http"},
                        {"other scheme", "ftp://127.0.0.1/x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = get(trusting_client(), c.url);
    ASSERT_FALSE(result);
    // This holds for the redirect row as well: a 302 that may not be followed does not count as an
    // answer.
    EXPECT_FALSE(result.error().answered);
    EXPECT_EQ(result.error().message.find("127.0.0.1:"), std::string::npos)
        << result.error().message;
  }
  // The kernel accepts connections for the listener, so even an attempt that sent no data would
  // show up here.
  EXPECT_FALSE(plain.pending());
}

TEST_F(HttpsClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  // Each address points to the one below it, so /hop/10 needs ten redirects to reach /hop/0 and
  // /hop/11 needs eleven.
  for (int hop = 1; hop <= 11; ++hop) {
    peer().script(
        "GET /hop/" + std::to_string(hop),
        {answer(302, {{"Location", "/hop/" + std::to_string(hop - 1)}, {"X-Hop", "yes"}})});
  }
  peer().script("GET /hop/0", {answer(200, {{"X-Final", "yes"}}, "landed")});
  const HttpsClient client = trusting_client();

  auto ten = get(client, peer().url() + "/hop/10");
  ASSERT_TRUE(ten) << failure_of(ten);
  EXPECT_EQ(ten->body, "landed");
  EXPECT_EQ(ten->values("X-Final").size(), 1u);
  // Headers of the redirects on the way are dropped, and just those of the final answer remain.
  EXPECT_TRUE(ten->values("X-Hop").empty());

  auto eleven = get(client, peer().url() + "/hop/11");
  ASSERT_FALSE(eleven);
  EXPECT_FALSE(eleven.error().answered);
  EXPECT_NE(eleven.error().message.find("redirects"), std::string::npos) << eleven.error().message;
}

TEST_F(HttpsClientTest, TimeOutsEndTheRequestWithoutAnAnswer) {
  SilentListener silent;
  peer().script("GET /slow", with(answer(200), "delayMs", 20000));
  struct Case {
    const char* label;
    std::string url;
    std::chrono::milliseconds total;
    std::chrono::milliseconds connect;
  };
  // Each row sets one limit to 300 ms and leaves the other at 10 s or more, so it is clear which
  // one ended the request. In the first row TCP connects and the TLS handshake hangs, so the
  // connect limit has to cover the handshake too.
  const Case cases[] = {{"connect time-out", silent.address("https") + "/x", 25s, 300ms},
                        {"total time-out", peer().url() + "/slow", 300ms, 10s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = get(make_client(peer().ca_bundle(), c.total, c.connect), c.url);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().answered);
    // The exact wording is left open; either way of saying it is accepted.
    EXPECT_TRUE(result.error().message.find("timed out") != std::string::npos ||
                result.error().message.find("timeout") != std::string::npos)
        << result.error().message;
  }
}

TEST_F(HttpsClientTest, BodyCutShortIsAnAnsweredFailure) {
  peer().script("GET /cut",
                with(answer(200, {{"X-Seen", "1"}}, std::string(4000, 'x')), "hangUp", "body"));
  auto result = get(trusting_client(), peer().url() + "/cut");
  ASSERT_FALSE(result);
  // The status and headers arrived before the cut, so the failure counts as answered and carries
  // them in partial. The part of the body that came is not handed over, since the caller could
  // take it for the whole.
  EXPECT_TRUE(result.error().answered);
  EXPECT_EQ(result.error().partial.status, 200);
  EXPECT_EQ(result.error().partial.values("x-seen").size(), 1u);
  EXPECT_TRUE(result.error().partial.body.empty());
}

TEST_F(HttpsClientTest, CancelledRequestEndsAtOnceAndItsConnectionIsNotReused) {
  peer().script("GET /fast", {answer(200, {}, "ok")});
  peer().script("GET /slow", with(answer(200), "delayMs", 30000));
  const HttpsClient client = trusting_client();
  const json before = peer().stats();
  ASSERT_TRUE(get(client, peer().url() + "/fast"));

  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<Result> cancelled;
  // The slot is bound to the completion handler, and co_spawn passes a signal sent to it on to the
  // coroutine, which is how send() learns that it was cancelled.
  asio::co_spawn(context, client.send({"GET", peer().url() + "/slow", {}, std::nullopt}),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result r) {
                   cancelled.emplace(std::move(r));
                 }));
  // 200 ms gives the request time to reach the peer, whose answer is due only after 30 seconds.
  asio::steady_timer timer(context, 200ms);
  timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().message, "cancelled");

  // A watchdog joined with || cancels the same way.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context watched;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      watched,
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer watchdog(co_await asio::this_coro::executor, 200ms);
        // Named, not a temporary inside the co_await: g++ 12 mishandles the latter.
        HttpRequest request{"GET", peer().url() + "/slow", {}, std::nullopt};
        auto either =
            co_await (client.send(std::move(request)) || watchdog.async_wait(asio::use_awaitable));
        co_return either.index();
      },
      [&](std::exception_ptr, std::size_t index) { winner = index; });
  watched.run();
  // Index 1 is the second operand, the watchdog. The operator then cancels the other side and
  // waits for it to end, so the transfer is over before run() returns.
  EXPECT_EQ(winner, 1u);

  auto after = get(client, peer().url() + "/fast");
  ASSERT_TRUE(after) << failure_of(after);
  const json now = peer().stats();
  // The four are /fast, /slow twice and /fast again, so both cancelled requests had reached the
  // peer, and reading stats() does not add to the count.
  EXPECT_EQ(now["requests"].get<int>() - before["requests"].get<int>(), 4);
  // The warm connection carried /fast then the first /slow; each cancelled
  // transfer closed its connection, so the two later requests needed new ones.
  EXPECT_EQ(now["connections"].get<int>() - before["connections"].get<int>(), 3);
}

TEST_F(HttpsClientTest, CopiesShareOnePoolAndReuseTheConnection) {
  peer().script("GET /n", {answer(200, {}, "n")});
  const HttpsClient client = trusting_client();
  const HttpsClient copy = client;  // NOLINT(performance-unnecessary-copy-initialization)
  const json before = peer().stats();
  for (int i = 0; i < 5; ++i) {
    // Alternates between the original and the copy, so a pool of its own for each would show up as
    // a second handshake.
    auto result = get(i % 2 == 0 ? client : copy, peer().url() + "/n");
    ASSERT_TRUE(result) << failure_of(result);
  }
  const json now = peer().stats();
  EXPECT_EQ(now["tlsHandshakes"].get<int>() - before["tlsHandshakes"].get<int>(), 1);
  EXPECT_EQ(now["requests"].get<int>() - before["requests"].get<int>(), 5);
}

// A connection waiting in the pool may be closed by the peer, or by libcurl
// itself, and its descriptor's number given to the next connection: either
// way the next request goes out on a connection that is open, and is answered.
TEST_F(HttpsClientTest, ConnectionsClosedWhileTheyWaitAreNotWaitedOn) {
  struct Case {
    const char* label;
    json answer;
    std::chrono::milliseconds pause;
  };
  // The first row pauses for 100 ms so that the peer's close arrives while the connection is
  // waiting. The second needs no pause, because the header has already told the client.
  const Case cases[] = {
      {"the peer ends each connection when its keep-alive runs out",
       with(answer(200, {}, "k"), "closeAfterMs", 0), 100ms},
      {"each answer says Connection: close", answer(200, {{"Connection", "close"}}, "c"), 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    peer().script("GET /closing", c.answer);
    // The total limit is 10 s, so a request that waited on a dead connection would fail here
    // instead of hanging.
    const HttpsClient client = make_client(peer().ca_bundle(), 10s);
    const json before = peer().stats();
    for (int i = 0; i < 4; ++i) {
      auto result = get(client, peer().url() + "/closing");
      ASSERT_TRUE(result) << failure_of(result);
      std::this_thread::sleep_for(c.pause);
    }
    const json now = peer().stats();
    // Four requests on four connections mean that no closed one was used again.
    EXPECT_EQ(now["connections"].get<int>() - before["connections"].get<int>(), 4);
  }
}

// Easy handles of finished requests serve later ones: nothing of an earlier
// request (its method, body, headers) may reach a later one, and a request
// whose body carried a credential leaves no handle behind to reuse.
TEST_F(HttpsClientTest, ALaterRequestCarriesNothingOfAnEarlierOne) {
  peer().script("DELETE /r", {answer(200, {}, "deleted")});
  peer().script("POST /r", {answer(200, {}, "posted"), answer(200, {}, "posted")});
  peer().script("GET /r", {answer(200, {}, "got"), answer(200, {}, "got"), answer(200, {}, "got")});
  const HttpsClient client = trusting_client();
  const std::string body = "{\"a\":1}";
  HttpRequest credential{"POST", peer().url() + "/r", {{"X-Secret", "s"}}, body};
  credential.redirects = RedirectPolicy::kSameOrigin;
  // Each request with a body and headers of its own is followed by a bare GET, where any leftover
  // would show.
  const std::vector<HttpRequest> requests{
      {"DELETE", peer().url() + "/r", {{"X-A", "1"}}, body},
      {"GET", peer().url() + "/r", {}, std::nullopt},
      {"POST", peer().url() + "/r", {{"X-B", "2"}, {"Content-Type", "text/plain"}}, body},
      {"GET", peer().url() + "/r", {}, std::nullopt},
      std::move(credential),
      {"GET", peer().url() + "/r", {}, std::nullopt},
  };
  for (const auto& request : requests) {
    auto result = send_sync(client, request);
    ASSERT_TRUE(result) << failure_of(result);
  }
  const json log = peer().log();
  ASSERT_EQ(log.size(), requests.size());
  const std::vector<std::string> methods{"DELETE", "GET", "POST", "GET", "POST", "GET"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    const json& entry = log.at(i);
    EXPECT_EQ(entry["method"], methods[i]);
    EXPECT_EQ(entry["body"], methods[i] == "GET" ? "" : body);
    const json& headers = entry["headers"];
    // The index tells which request set the header: 0 is the DELETE, 2 the first POST and 4 the
    // one with the credential. Requests 0 and 4 have a body but name no content type, so none may
    // appear there.
    EXPECT_EQ(headers.contains("x-a"), i == 0);
    EXPECT_EQ(headers.contains("x-b"), i == 2);
    EXPECT_EQ(headers.contains("x-secret"), i == 4);
    EXPECT_EQ(headers.contains("content-type"), i == 2);
    EXPECT_EQ(headers.contains("content-length"), methods[i] != "GET");
  }
}

TEST_F(HttpsClientTest, ManyRequestsInFlightFromSeveralThreads) {
  peer().script("POST /many", {answer(200, {}, "done")});
  const HttpsClient client = trusting_client();
  constexpr int kRequests = 48;
  asio::thread_pool pool(2);
  // Completion handlers run on both pool threads, possibly at the same moment, so a plain int
  // would be a data race.
  std::atomic<int> succeeded{0};
  const std::string body = "payload";
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(pool, client.send({"POST", peer().url() + "/many", {}, body}),
                   [&](std::exception_ptr, Result r) {
                     if (r && r->body == "done") succeeded.fetch_add(1);
                   });
  }
  // join() waits for all the outstanding work, so the counter is final when it is read.
  pool.join();
  EXPECT_EQ(succeeded.load(), kRequests);
  EXPECT_EQ(peer().stats()["requests"], kRequests);
}

TEST_F(HttpsClientTest, ARequestCutOffBeforeItsAnswerIsSentAgainOnlyWhenItIsAGet) {
  // The peer answers on a kept-alive connection, then reads the next request
  // and closes without a word: the moment libcurl would send it again.
  const std::string form = "grant_type=refresh_token&refresh_token=rt-once";
  struct Case {
    const char* label;
    std::string method;
    std::optional<std::string_view> body;
    bool sent_again;
  };
  const Case cases[] = {
      {"POST with a body", "POST", form, false},
      {"POST without a body", "POST", std::nullopt, false},
      {"GET", "GET", std::nullopt, true},
  };
  // A lambda per row, so that a failed ASSERT ends only its row.
  const auto check = [&](const Case& c) {
    // Starts the row with an empty log, since the number of requests is what tells whether one was
    // sent again.
    peer().reset();
    // The answers are used in turn: the first request is served, the second is hung up on, and the
    // third is there for a request that is sent again.
    peer().script(c.method + " /once",
                  {answer(200, {}, "first"), with(answer(200), "hangUp", "before"),
                   answer(200, {}, "again")});
    const HttpsClient client = trusting_client();
    auto first = send_sync(client, {c.method, peer().url() + "/once", {}, c.body});
    ASSERT_TRUE(first) << failure_of(first);
    auto second = send_sync(client, {c.method, peer().url() + "/once", {}, c.body});

    // A GET leaves three entries: the served one, the one cut off and its repeat. A POST leaves
    // two, because the peer may have acted on it before closing, and a one-time token in it must
    // not be spent twice.
    EXPECT_EQ(peer().log().size(), c.sent_again ? 3u : 2u);
    if (c.sent_again) {
      ASSERT_TRUE(second) << failure_of(second);
      EXPECT_EQ(second->body, "again");
      return;
    }
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().answered);
    EXPECT_EQ(second.error().message, "the connection closed before any answer came");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check(c);
  }
}

TEST_F(HttpsClientTest, AnAnswerPastTheSizeLimitIsCutOffAsAnUnreadableBody) {
  constexpr std::size_t kLimit = 64 * 1024;
  peer().script("GET /endless", with(answer(200, {{"X-Seen", "1"}}), "endless", true));
  // The body has exactly 65536 bytes, so the limit itself is still allowed and only more than that
  // is too much.
  peer().script("GET /at-limit", answer(200, {}, std::string(kLimit, 'y')));
  HttpsClient::Options options;
  // Long enough that the size limit, not the clock, ends the endless answer.
  options.total_timeout = 60s;
  options.max_body_bytes = kLimit;
  auto small = HttpsClient::build(peer().ca_bundle(), options);
  ASSERT_TRUE(small) << small.error();

  auto at_limit = get(*small, peer().url() + "/at-limit");
  ASSERT_TRUE(at_limit) << failure_of(at_limit);
  EXPECT_EQ(at_limit->body.size(), kLimit);

  struct Case {
    const char* label;
    HttpsClient client;
    const char* message;
  };
  // The second row sets no size limit, so it shows the default one in force. Copying the client
  // into the row is cheap, as copies share one pool.
  const Case cases[] = {
      {"a limit of 64 KiB", *small, "the answer is larger than 64 KiB"},
      {"the usual limit", make_client(peer().ca_bundle(), 60s), "the answer is larger than 1 MiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto endless = get(c.client, peer().url() + "/endless");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, c.message);
    // The headers had come before the limit was passed, so the caller still gets the status and
    // headers, as with a body cut short.
    EXPECT_TRUE(endless.error().answered);
    EXPECT_EQ(endless.error().partial.status, 200);
    EXPECT_EQ(endless.error().partial.values("x-seen").size(), 1u);
  }
}

TEST_F(HttpsClientTest, CredentialRequestsFollowRedirectsOnlyWithinTheirOrigin) {
  PeerProcess other;
  const std::string& here = peer().url();
  const std::string port = here.substr(here.rfind(':'));
  const std::string secret = "refresh_token=rt-stays-home";
  peer().script("POST /landing", answer(200, {}, "landed"));
  struct Case {
    const char* label;
    int status;
    std::string location;
    RedirectPolicy policy;
    const char* landed;      // nullptr: refused
    const char* credential;  // a header that never goes to another origin, or nullptr
  };
  // An origin is scheme, host and port together, so another port or the name localhost counts as
  // another one, even on the same machine. A 302 is refused like the others, although following
  // one usually turns a POST into a GET without a body. The rows with a credential header show
  // that it narrows kFollow to the same origin.
  const Case cases[] = {
      {"307 to another port", 307, other.url() + "/token", RedirectPolicy::kSameOrigin, nullptr,
       nullptr},
      {"308 to another host name on the same port", 308, "https://localhost" + port + "/token",
       RedirectPolicy::kSameOrigin, nullptr, nullptr},
      {"302 to another port", 302, other.url() + "/token", RedirectPolicy::kSameOrigin, nullptr,
       nullptr},
      {"307 to a path of the same origin", 307, "/landing", RedirectPolicy::kSameOrigin, "landed",
       nullptr},
      {"308 to a full address of the same origin", 308, here + "/landing",
       RedirectPolicy::kSameOrigin, "landed", nullptr},
      {"other requests follow anywhere", 307, other.url() + "/token", RedirectPolicy::kFollow,
       "elsewhere", nullptr},
      {"but not with a proof", 307, other.url() + "/token", RedirectPolicy::kFollow, nullptr,
       "DPoP"},
      {"nor with a bearer token", 308, "https://localhost" + port + "/token",
       RedirectPolicy::kFollow, nullptr, "Authorization"},
      {"a proof goes on within its origin", 307, "/landing", RedirectPolicy::kFollow, "landed",
       "DPoP"},
  };
  // Trusts both peers, so that only the redirect rule keeps a request home.
  const HttpsClient client =
      make_client(TrustBundle{peer().ca_bundle().pem + other.ca_bundle().pem});
  const auto check = [&](const Case& c) {
    // An empty log for each row, so that whatever is found in it later came from this row's
    // request. The reset drops the script as well, so it is set again.
    other.reset();
    other.script("POST /token", answer(200, {}, "elsewhere"));
    // The first peer is not reset between rows, so this has to take the place of the redirect
    // scripted for the row before.
    peer().script("POST /token", answer(c.status, {{"Location", c.location}}));
    HttpRequest request{
        "POST", here + "/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, secret};
    request.redirects = c.policy;
    if (c.credential != nullptr) request.headers.push_back({c.credential, "stays-home"});
    auto result = send_sync(client, std::move(request));
    const json reached = other.log();
    if (c.landed == nullptr) {
      ASSERT_FALSE(result);
      EXPECT_FALSE(result.error().answered);
      EXPECT_EQ(result.error().message, "redirected to another origin");
      // The error alone would not show whether the body had already gone out; the other peer's
      // empty log does.
      EXPECT_TRUE(reached.empty());
      return;
    }
    ASSERT_TRUE(result) << failure_of(result);
    EXPECT_EQ(result->body, c.landed);
    // The rule for other requests sends the body on, wherever it leads.
    if (std::string_view(c.landed) == "elsewhere") {
      EXPECT_EQ(reached.at(0)["body"], secret);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check(c);
  }
}

TEST_F(HttpsClientTest, APostCarriesOnlyTheContentTypeItNames) {
  struct Case {
    const char* label;
    std::optional<std::string_view> body;
    std::vector<HttpHeader> headers;
    const char* content_type;  // nullptr: none
  };
  const Case cases[] = {
      {"no body, none named", std::nullopt, {{"Authorization", "Bearer at"}}, nullptr},
      {"a body, none named", "a=1", {}, nullptr},
      {"named in another letter case", "a=1", {{"content-type", "text/plain"}}, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    peer().reset();
    peer().script("POST /typed", answer(204));
    auto result =
        send_sync(trusting_client(), {"POST", peer().url() + "/typed", c.headers, c.body});
    EXPECT_TRUE(result) << failure_of(result);
    const json headers = peer().log().at(0)["headers"];
    // libcurl adds application/x-www-form-urlencoded to a POST with a body by itself, so the
    // client has to keep that from happening.
    if (c.content_type == nullptr) {
      EXPECT_FALSE(headers.contains("content-type")) << headers.dump();
    } else {
      EXPECT_EQ(headers["content-type"], c.content_type);
    }
  }
}

TEST_F(HttpsClientTest, SecretsInTheTransportAreWipedBeforeTheirMemoryIsFreed) {
  if (!FreedMemoryWatch::available()) GTEST_SKIP() << "sanitizer builds bring their own free()";
  // Made at run time, so that only this run's copies can hold it.
  std::random_device random;
  std::string secret = "rt-";
  // With 24 random letters, a chance match in unrelated memory is out of the question.
  for (int i = 0; i < 24; ++i) secret.push_back(static_cast<char>('a' + random() % 26));
  // Enough after the secret that the TLS and libcurl read buffers move on past it.
  const std::string filler(256 * 1024, '.');
  // All scripting comes before the watch begins, because the copies made here for the peer are
  // freed without being wiped.
  peer().script("POST /fine", answer(200, {}, "no secret here"));
  peer().script("POST /cut", with(answer(200, {}, secret + filler), "hangUp", "body"));
  peer().script("POST /endless", with(answer(200, {}, secret), "endless", true));
  peer().script("POST /stall", with(answer(200, {}, secret + filler), "stall", true));
  struct Case {
    const char* label;
    const char* path;
    bool cancel;
  };
  // The rows cover the ways a transfer can end: a whole answer, a broken one, one stopped by the
  // client and one cancelled from outside. Except for the first, the answer carries the secret as
  // well.
  const Case cases[] = {{"answered", "/fine", false},
                        {"answer cut short", "/cut", false},
                        {"answer past the limit", "/endless", false},
                        {"cancelled while the answer comes", "/stall", true}};
  const auto run = [&](const Case& c) {
    {
      const HttpsClient client = trusting_client();
      // Built in place: a temporary holding the secret would be freed unwiped
      // by this test itself.
      SecretString body;
      // Room is set aside first, because growing would free a smaller buffer with the secret in
      // it. The 14 characters of "refresh_token=" and the 27 of the secret make 41, which fits in
      // 64.
      body.mutable_value().reserve(64);
      body.mutable_value().append("refresh_token=").append(secret);
      HttpRequest request{"POST", peer().url() + c.path, {}, body.view()};
      // The header is added empty and filled in place, as a braced list would copy the value and
      // free the first copy. "DPoP " and the secret take 32 of the 64 characters reserved.
      request.headers.resize(1);
      request.headers[0].name = "Authorization";
      request.headers[0].value.reserve(64);
      request.headers[0].value.append("DPoP ").append(secret);

      asio::io_context context;
      asio::cancellation_signal signal;
      std::optional<Result> result;
      asio::co_spawn(context, client.send(std::move(request)),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result r) {
                       result.emplace(std::move(r));
                     }));
      // Half a second lets the secret arrive before the cancel. In the other rows nobody waits on
      // the timer, so it does not keep run() going.
      asio::steady_timer timer(context, 500ms);
      if (c.cancel) {
        timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
      }
      context.run();
      ASSERT_TRUE(result);
      EXPECT_EQ(result->has_value(), std::string_view(c.path) == "/fine") << failure_of(*result);
    }  // the client, its pool, connections and buffers go here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Begins before the client exists, so it sees what the request, the TLS layer and the pool
    // free, each row on its own.
    FreedMemoryWatch watch(secret);
    run(c);
    // Read after run() has returned, when the client and its connections are gone and their
    // buffers have been freed.
    EXPECT_EQ(watch.hits(), 0u);
  }
}

// Runs a command to its end with extra environment entries; gives its exit
// status, or -1 when it could not be started or did not exit normally.
// Runs a command to its end with extra environment entries ("NAME=value");
// gives its exit status, 127 when it could not be started, or -1 when it did
// not exit normally. What it wrote is shown when it failed.
int run_command(const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {}) {
  test::ChildOptions options;
  options.argv = args;
  options.input = test::ChildOptions::Input::kDevNull;
  for (const auto& entry : extra_env) {
    // Splits at the first '=', so the value may hold more of them.
    const auto eq = entry.find('=');
    options.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  const test::ChildResult result = test::run_process(std::move(options));
  if (result.exit_code != 0) std::fprintf(stderr, "%s%s", result.out.c_str(), result.err.c_str());
  // A signal or a time-out takes precedence, whatever the exit code says.
  return result.signal != 0 || result.timed_out ? -1 : result.exit_code;
}

// Proving that a bundle shuts the system store out needs a system store that
// trusts the peer, without touching the machine's for anyone else: the test
// re-runs itself under `unshare -m` with a private bind mount of a directory
// holding only the peer's CA over /etc/ssl/certs (where libcurl's default
// bundle and directory and OpenSSL's default paths point on Debian).
TEST(HttpsClientSystemStoreTest, BundleLeavesTheSystemStoreOut) {
  // The variable is set just for the second run, inside the namespace; the first run goes on below
  // and prepares it. This first request proves that the mounted store works, without which the
  // refusal after it would mean nothing.
  if (const char* url = std::getenv("HALVANE_STORE_PEER")) {
    auto system_only = get(make_client(std::nullopt), std::string(url) + "/__admin/stats");
    ASSERT_TRUE(system_only) << "the namespace's system store should trust the peer: "
                             << failure_of(system_only);
    TrustBundle other{read_file(std::getenv("HALVANE_STORE_OTHER_CA"))};
    auto with_bundle = get(make_client(other), std::string(url) + "/__admin/stats");
    ASSERT_FALSE(with_bundle);
    // The refusal must be about the certificate, since a peer that could not be reached would fail
    // as well.
    EXPECT_NE(with_bundle.error().message.find("certificate"), std::string::npos)
        << with_bundle.error().message;
    // The mark proves that the checks ran to their end. An exit status of 0 alone would also come
    // from a filter that matched no test.
    if (!HasFailure()) std::ofstream(std::getenv("HALVANE_STORE_MARK")) << "ok";
    return;
  }
  PeerProcess trusted;
  PeerProcess other;
  const std::string store = trusted.dir() + "/system-store";
  std::filesystem::create_directory(store);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads the directory.
  std::ofstream(store + "/ca-certificates.crt") << trusted.ca_bundle().pem;
  // Hashed links too, so that the directory form of the store (CAPATH) would
  // trust the peer as well.
  ASSERT_EQ(run_command({"openssl", "rehash", store}), 0);
  // A user other than root may not mount, so -r adds a user namespace in which the caller appears
  // as root.
  const std::string flags = geteuid() == 0 ? "-m" : "-mr";
  const std::string mount = "mount --bind \"$0\" /etc/ssl/certs";
  // Tries the mount by itself first, so that a machine that forbids it skips the test and a later
  // failure is a real one.
  if (run_command({"unshare", flags, "sh", "-c", mount + " 2>/dev/null", store}) != 0) {
    GTEST_SKIP() << "needs `unshare " << flags
                 << "` with a bind mount, which is not permitted here";
  }
  const std::string mark = trusted.dir() + "/mark";
  // Resolved before the shell starts, because /proc/self/exe names whichever program reads it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // After the script, sh takes its arguments from $0 on: the store, the program and the filter.
  // The program starts only if the mount worked, and exec puts it in the shell's place, so the
  // status is its own.
  const int status =
      run_command({"unshare", flags, "sh", "-c", mount + " && exec \"$1\" --gtest_filter=\"$2\"",
                   store, self, "HttpsClientSystemStoreTest.BundleLeavesTheSystemStoreOut"},
                  {"HALVANE_STORE_PEER=" + trusted.url(),
                   "HALVANE_STORE_OTHER_CA=" + other.ca_path(), "HALVANE_STORE_MARK=" + mark});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(mark), "ok");
}

}  // namespace
}  // namespace halvane
