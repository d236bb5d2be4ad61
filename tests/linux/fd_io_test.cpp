#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/owned_fd.hpp"

namespace halvane {
namespace {

// Standard error may share its open file description with standard output
// (`2>&1` into one pipe), and the reply writer puts that description in
// non-blocking mode: a diagnostic written while the agent is slow to read
// must wait for room, not be lost to EAGAIN.
TEST(FdIoTest, WriteAllWaitsOutAFullNonBlockingPipe) {
  auto pipe = test::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  const int writing = pipe->write.get();
  ASSERT_EQ(::fcntl(writing, F_SETFL, ::fcntl(writing, F_GETFL) | O_NONBLOCK), 0);
  const std::string text(1'000'000, 'd');
  std::string received;
  std::thread host([&] {
    // Starts late, so the writer meets a full pipe first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const auto written = write_fd_all(writing, text);
  pipe->write.reset();
  host.join();
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(received, text);
}

}  // namespace
}  // namespace halvane
