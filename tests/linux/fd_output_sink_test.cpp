#include "serve/fd_output_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime.hpp"
#include "support/owned_fd.hpp"

namespace halvane {
namespace {

asio::awaitable<std::expected<void, std::string>> write_text(OutputSink& sink,
                                                             const std::string& text) {
  co_return co_await sink.write_all(text);
}

TEST(FdOutputSinkTest, WritesEveryByteThroughAFullPipe) {
  auto pipe = test::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  std::string received;
  std::thread host([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i) text += std::to_string(i) + "\n";
  {
    Runtime runtime;
    FdOutputSink sink(runtime.blocking_pool(), pipe->write.get());
    EXPECT_TRUE(runtime.run(write_text(sink, text)).has_value());
  }
  // The pipe was written through the reactor; its open file description may
  // be shared with the agent, so it is blocking again once the sink is gone.
  EXPECT_EQ(::fcntl(pipe->write.get(), F_GETFL) & O_NONBLOCK, 0);
  pipe->write.reset();
  host.join();
  EXPECT_EQ(received, text);
}

// Output redirected to a file, which epoll cannot watch, is written with
// blocking writes instead.
TEST(FdOutputSinkTest, WritesARegularFile) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file.get());
  {
    Runtime runtime;
    FdOutputSink sink(runtime.blocking_pool(), fd);
    EXPECT_TRUE(runtime.run(write_text(sink, "{\"a\":1}\n")).has_value());
    EXPECT_TRUE(runtime.run(write_text(sink, "{}\n")).has_value());
  }
  std::string back(64, '\0');
  const ssize_t n = ::pread(fd, back.data(), back.size(), 0);
  ASSERT_GE(n, 0);
  back.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(back, "{\"a\":1}\n{}\n");
}

TEST(FdOutputSinkTest, AClosedReaderIsAFailureNotASignal) {
  // The program ignores SIGPIPE so that this is an error value.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto pipe = test::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  pipe->read.reset();
  Runtime runtime;
  FdOutputSink sink(runtime.blocking_pool(), pipe->write.get());
  auto written = runtime.run(write_text(sink, "{}\n"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Broken pipe");
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace halvane
