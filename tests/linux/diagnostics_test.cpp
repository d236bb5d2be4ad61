#include "platform/diagnostics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/memory_diagnostic_sink.hpp"

namespace halvane {
namespace {

// Each text is one write, so a line from another thread cannot land inside it.
TEST(DiagnosticSinkTest, EveryTextIsOneWholeWrite) {
  test::MemoryDiagnosticSink sink;
  sink.line("Nobody was signed in.");
  sink.message("--seat: needs a value");
  sink.write("Email: ");
  sink.line("");
  EXPECT_EQ(sink.writes(),
            (std::vector<std::string>{"Nobody was signed in.\n",
                                      "halvane-mcp: --seat: needs a value\n", "Email: ", "\n"}));
}

TEST(DiagnosticSinkTest, FdSinkWritesTheTextsAsTheyAre) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdDiagnosticSink sink(fds[1]);
  sink.message("serving");
  sink.write("Email: ");
  ::close(fds[1]);
  std::string received;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(received, "halvane-mcp: serving\nEmail: ");
}

}  // namespace
}  // namespace halvane
