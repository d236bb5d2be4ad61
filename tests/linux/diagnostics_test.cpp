/*
 * Pins down what each kind of text adds: a message gets the program's prefix and a newline, a line
 * only the newline, a plain write nothing. A recording sink shows where one write ends and the
 * next begins; a real pipe shows the bytes.
 */
#include "platform/diagnostics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/memory_diagnostic_sink.hpp"
#include "support/owned_fd.hpp"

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
  auto pipe = test::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  FdDiagnosticSink sink(pipe->write.get());
  sink.message("serving");
  sink.write("Email: ");
  // Without this close the read loop would never see end of file. The 28 bytes fit in the pipe, so
  // no reader thread is needed.
  pipe->write.reset();
  std::string received;
  char buffer[64];
  for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, "halvane-mcp: serving\nEmail: ");
}

}  // namespace
}  // namespace halvane
