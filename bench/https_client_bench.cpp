// Throughput and CPU cost of HttpsClient against a loopback peer: 10,000
// sequential POSTs, then 10,000 with 64 in flight, through one client. Prints
// figures; never passes or fails.
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/https_client.hpp"
#include "support/peer_process.hpp"

namespace {

using halvane::HttpRequest;
using halvane::HttpsClient;

// User plus system time of the whole process, over all its threads; RUSAGE_SELF leaves out child
// processes.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Awaits each answer before sending the next request, so one coroutine keeps at most one request
// in flight. The url is taken by value because the coroutine runs after the caller's temporary is
// gone; client and failures are references and must outlive the context's run.
asio::awaitable<void> post_many(const HttpsClient& client, std::string url, int count,
                                int& failures) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  for (int i = 0; i < count; ++i) {
    HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, body};
    auto result = co_await client.send(std::move(request));
    // A transport error and any status but 200 count alike, and the loop carries on.
    if (!result || result->status != 200) ++failures;
  }
}

void run(const char* label, halvane::test::PeerProcess& peer, const HttpsClient& client, int total,
         int in_flight) {
  // The peer's count is cumulative, so each run reports the difference from this reading.
  const int before = peer.stats()["tlsHandshakes"].get<int>();
  int failures = 0;
  asio::io_context context;
  for (int i = 0; i < in_flight; ++i) {
    // Spawning only queues the coroutine; nothing is sent until context.run(), after both clocks
    // have been read.
    asio::co_spawn(context, post_many(client, peer.url() + "/bench", total / in_flight, failures),
                   asio::detached);
  }
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  // Resumes every coroutine on this one thread, so they share failures without a lock, and returns
  // once all have finished.
  context.run();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  // Asked for after both clocks are read, so the query's own cost stays out of the figures.
  const int handshakes = peer.stats()["tlsHandshakes"].get<int>() - before;
  std::printf(
      "%-22s %6d requests  %8.0f req/s  %6.1f us CPU/request  %3d TLS handshakes  %d failed\n",
      label, total, total / wall, cpu / total * 1e6, handshakes, failures);
}

}  // namespace

int main() {
  try {
    halvane::test::PeerProcess peer;
    peer.script("POST /bench", nlohmann::json{{"status", 200}, {"body", R"({"ok":true})"}});
    HttpsClient::Options options;
    options.total_timeout = std::chrono::seconds(30);
    auto client = HttpsClient::build(peer.ca_bundle(), options);
    if (!client) {
      std::fprintf(stderr, "client: %s\n", client.error().c_str());
      return 0;
    }
    run("sequential", peer, *client, 10'000, 1);
    run("64 in flight", peer, *client, 10'000, 64);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "https_client_bench: %s\n", e.what());
  }
  return 0;
}
