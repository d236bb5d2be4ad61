/*
 * Writes through a real pipe to check that the sink delivers every byte in order when the pipe
 * fills up, and reports a vanished reader as an error value.
 */
#include "serve/fd_output_sink.hpp"

#include <csignal>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace halvane {
namespace {

asio::awaitable<std::expected<void, std::string>> write_text(OutputSink& sink,
                                                             const std::string& text) {
  co_return co_await sink.write_all(text);
}

TEST(FdOutputSinkTest, WritesEveryByteThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // A pipe holds far less than the million bytes sent, so the write could not finish unless
  // another thread drains it.
  std::thread host([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i) text += std::to_string(i) + "\n";
  {
    Runtime runtime;
    FdOutputSink sink(runtime.blocking_pool(), fds[1]);
    EXPECT_TRUE(runtime.run(write_text(sink, text)).has_value());
  }
  ::close(fds[1]);
  // read returns 0 only once the write end is closed, so joining before that close would hang.
  host.join();
  ::close(fds[0]);
  EXPECT_EQ(received, text);
}

TEST(FdOutputSinkTest, AClosedReaderIsAFailureNotASignal) {
  // The program ignores SIGPIPE so that this is an error value.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Runtime runtime;
  FdOutputSink sink(runtime.blocking_pool(), fds[1]);
  auto written = runtime.run(write_text(sink, "{}\n"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Broken pipe");
  ::close(fds[1]);
  // Signal handling is process-wide, so the old handler goes back for later tests.
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace halvane
