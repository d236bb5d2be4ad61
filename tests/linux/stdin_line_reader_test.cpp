#include "serve/stdin_line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"

namespace halvane {
namespace {

// Every line up to the end, or "!<failure>" as the last entry.
asio::awaitable<std::vector<std::string>> read_all(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line) {
      lines.push_back("!" + line.error());
      co_return lines;
    }
    if (!*line) co_return lines;
    lines.push_back(std::move(**line));
  }
}

// Standard input redirected from a file: a regular file, which only a
// blocking read can serve.
TEST(StdinLineReaderTest, ReadsARegularFileAcrossChunkBoundaries) {
  char path[] = "/tmp/halvane-stdin-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string long_line(StdinLineReader::kChunkSize * 2 + 17, 'y');
  const std::string text = "first\r\n" + long_line + "\n\nlast";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  Runtime runtime;
  StdinLineReader reader(runtime.blocking_pool(), fd);
  EXPECT_EQ(runtime.run(read_all(reader)),
            (std::vector<std::string>{"first", long_line, "", "last"}));
  ::close(fd);
}

// A pipe is read through the reactor: lines arrive in pieces from a writer
// that pauses, and the pipe is blocking again once the reader is gone (the
// open file description may be shared with the agent or a shell).
TEST(StdinLineReaderTest, ReadsAPipeInPiecesAndLeavesItBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string long_line(StdinLineReader::kChunkSize * 3 + 5, 'z');
  const std::string text = "one\r\n" + long_line + "\n\nlast";
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size(); at += 4001) {
      const std::string piece = text.substr(at, 4001);
      if (::write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fds[1]);
  });
  Runtime runtime;
  {
    StdinLineReader reader(runtime.blocking_pool(), fds[0]);
    EXPECT_EQ(runtime.run(read_all(reader)),
              (std::vector<std::string>{"one", long_line, "", "last"}));
  }
  writer.join();
  EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  ::close(fds[0]);
}

TEST(StdinLineReaderTest, ReportsReadFailuresAndBadText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "ok\n\xC0\xAF\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  Runtime runtime;
  {
    StdinLineReader reader(runtime.blocking_pool(), fds[0]);
    EXPECT_EQ(runtime.run(read_all(reader)),
              (std::vector<std::string>{"ok", "!stream did not contain valid UTF-8"}));
  }
  {
    // The write end cannot be read.
    StdinLineReader reader(runtime.blocking_pool(), fds[1]);
    EXPECT_EQ(runtime.run(read_all(reader)), (std::vector<std::string>{"!Bad file descriptor"}));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace halvane
