// Messages per second through the MCP message loop, with a router that
// answers at once: from memory into a sink that discards, and through real
// pipes; then the time from process start to the first reply. Prints figures
// only.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "serve/fd_output_sink.hpp"
#include "serve/json_rpc.hpp"
#include "serve/mcp_server.hpp"
#include "serve/stdin_line_reader.hpp"
#include "support/child_process.hpp"
#include "support/owned_fd.hpp"
#include "support/string_line_reader.hpp"

namespace halvane {
namespace {

class PingRouter final : public Router {
 public:
  asio::awaitable<void> route_request(ServerContext& context, nlohmann::json id, std::string,
                                      nlohmann::json) override {
    context.queue_reply(make_result_reply(std::move(id), nlohmann::json::object()));
    co_return;
  }
  void cancel_request(ServerContext&, const nlohmann::json&) override {}
};

class DiscardSink final : public OutputSink {
 public:
  asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override {
    bytes_ += bytes.size();
    co_return std::expected<void, std::string>{};
  }
  std::size_t bytes_ = 0;
};

std::string ping_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" + "\n";
  }
  return text;
}

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall time depends on what else the machine runs; CPU time is the figure to
// compare. The loop runs on this (the calling) thread, so its thread CPU time
// is the loop's own cost; the server's figure adds the writer and the
// blocking pool.
// CPU seconds this benchmark's own agent and host threads spent on the pipes,
// taken off the process figure so that it shows the server alone.
std::atomic<double> harness_cpu{0};

template <typename Body>
void timed(const char* label, int count, Body body) {
  harness_cpu = 0;
  const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double loop0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto t0 = std::chrono::steady_clock::now();
  body();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double loop = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop0;
  const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - harness_cpu;
  std::printf(
      "%-14s %d messages: %.2f s wall (%.0f msg/s); loop thread %.2f CPU-s (%.0f msg/CPU-s); "
      "server in all %.2f CPU-s (%.0f msg/CPU-s)\n",
      label, count, wall, count / wall, loop, count / loop, process, count / process);
}

void bench_in_memory(int count) {
  const std::string text = ping_lines(count);
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < text.size(); at += 8192) chunks.push_back(text.substr(at, 8192));
  Runtime runtime;
  test::StringLineReader reader(std::move(chunks), {});
  auto sink = std::make_shared<DiscardSink>();
  PingRouter router;
  timed("in memory", count,
        [&] { (void)runtime.run(run_mcp_server(reader, sink, router, runtime)); });
}

void bench_pipes(int count) {
  const std::string text = ping_lines(count);
  auto in = test::make_pipe();
  auto out = test::make_pipe();
  if (!in || !out) return;
  PingRouter router;
  timed("through pipes", count, [&] {
    std::thread agent([&] {
      (void)write_fd_all(in->write.get(), text);
      in->write.reset();
      harness_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    });
    std::thread host([&] {
      std::vector<char> buffer(65536);
      while (true) {
        auto got = read_fd_some(out->read.get(), buffer);
        if (!got || *got == 0) break;
      }
      harness_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    });
    {
      Runtime runtime;
      StdinLineReader reader(runtime.blocking_pool(), in->read.get());
      auto sink = std::make_shared<FdOutputSink>(runtime.blocking_pool(), out->write.get());
      (void)runtime.run(run_mcp_server(reader, sink, router, runtime));
    }
    out->write.reset();
    agent.join();
    host.join();
  });
}

// The child side of the start-up measurement: serve standard input.
int serve_stdio() {
  Runtime runtime;
  StdinLineReader reader(runtime.blocking_pool());
  auto sink = std::make_shared<FdOutputSink>(runtime.blocking_pool());
  PingRouter router;
  return runtime.run(run_mcp_server(reader, sink, router, runtime)) ? 0 : 1;
}

// Spawns this program serving standard input, sends one ping and times the
// reply's arrival from just before the spawn.
double first_reply_ms(const char* self) {
  const auto t0 = std::chrono::steady_clock::now();
  auto child = test::ChildProcess::start({.argv = {self, "--serve-stdio"}});
  if (!child || !child->write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n")) return -1;
  if (!child->read_line()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void bench_start_up(const char* self) {
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) times.push_back(first_reply_ms(self));
  std::sort(times.begin(), times.end());
  std::printf(
      "%-14s process start to first reply: min %.2f ms, median %.2f ms, max %.2f ms over %zu "
      "runs\n",
      "start-up", times.front(), times[times.size() / 2], times.back(), times.size());
}

}  // namespace
}  // namespace halvane

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--serve-stdio") return halvane::serve_stdio();
  constexpr int kMessages = 1'000'000;
  halvane::bench_in_memory(kMessages);
  halvane::bench_pipes(kMessages);
  halvane::bench_start_up("/proc/self/exe");
  return 0;
}
