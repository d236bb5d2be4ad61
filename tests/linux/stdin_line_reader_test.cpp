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
#include "support/owned_fd.hpp"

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
  const test::OwnedFd file(::mkstemp(path));
  ASSERT_GE(file.get(), 0);
  ::unlink(path);
  const int fd = file.get();
  const std::string long_line(StdinLineReader::kChunkSize * 2 + 17, 'y');
  const std::string text = "first\r\n" + long_line + "\n\nlast";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  Runtime runtime;
  StdinLineReader reader(runtime.blocking_pool(), fd);
  EXPECT_EQ(runtime.run(read_all(reader)),
            (std::vector<std::string>{"first", long_line, "", "last"}));
}

// A pipe is read through the reactor: lines arrive in pieces from a writer
// that pauses, and the pipe is blocking again once the reader is gone (the
// open file description may be shared with the agent or a shell).
TEST(StdinLineReaderTest, ReadsAPipeInPiecesAndLeavesItBlocking) {
  auto pipe = test::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  const std::string long_line(StdinLineReader::kChunkSize * 3 + 5, 'z');
  const std::string text = "one\r\n" + long_line + "\n\nlast";
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size(); at += 4001) {
      const std::string piece = text.substr(at, 4001);
      if (::write(pipe->write.get(), piece.data(), piece.size()) !=
          static_cast<ssize_t>(piece.size())) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pipe->write.reset();
  });
  Runtime runtime;
  {
    StdinLineReader reader(runtime.blocking_pool(), pipe->read.get());
    EXPECT_EQ(runtime.run(read_all(reader)),
              (std::vector<std::string>{"one", long_line, "", "last"}));
  }
  writer.join();
  EXPECT_EQ(::fcntl(pipe->read.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(StdinLineReaderTest, ReportsReadFailuresAndBadText) {
  auto pipe = test::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  const std::string text = "ok\n\xC0\xAF\n";
  ASSERT_EQ(::write(pipe->write.get(), text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  Runtime runtime;
  {
    StdinLineReader reader(runtime.blocking_pool(), pipe->read.get());
    EXPECT_EQ(runtime.run(read_all(reader)),
              (std::vector<std::string>{"ok", "!stream did not contain valid UTF-8"}));
  }
  {
    // The write end cannot be read.
    StdinLineReader reader(runtime.blocking_pool(), pipe->write.get());
    EXPECT_EQ(runtime.run(read_all(reader)), (std::vector<std::string>{"!Bad file descriptor"}));
  }
}

}  // namespace
}  // namespace halvane
