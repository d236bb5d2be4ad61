/*
 * Starts real child programs through run_process and checks the captured output, exit code and
 * timeout report.
 */
#include "support/run_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace halvane::test {
namespace {

TEST(RunProcessTest, LargeInputAndBothOutputsDoNotDeadlock) {
  ProcessOptions options;
  // tee writes to both outputs while it still reads input, so a parent that sent all its input
  // before reading would block with the child once the pipes filled.
  options.args = {"-c", "tee /dev/stderr; exit 3"};
  options.stdin_mode = StdinMode::kBytes;
  for (int i = 0; options.stdin_bytes.size() < (1u << 20); ++i) {
    options.stdin_bytes += std::to_string(i) + "\n";
  }
  ProcessResult result = run_process("/bin/sh", options);
  EXPECT_EQ(result.out, options.stdin_bytes);
  EXPECT_EQ(result.err, options.stdin_bytes);
  EXPECT_EQ(result.exit_code, 3);
}

TEST(RunProcessTest, StdinModesEnvironmentAndFailures) {
  ProcessOptions probe;
  probe.args = {"-c",
                "printf '%s|%s|' \"$HALVANE_X\" \"${HOME-unset}\"; "
                "(exec 3<&0) 2>/dev/null && echo open || echo closed"};
  // A nullopt value removes the variable: ${HOME-unset} prints its fallback for an unset HOME but
  // not for an empty one.
  probe.env = {{"HALVANE_X", "x"}, {"HOME", std::nullopt}};
  EXPECT_EQ(run_process("/bin/sh", probe).out, "x|unset|open\n");
  probe.stdin_mode = StdinMode::kClosed;
  EXPECT_EQ(run_process("/bin/sh", probe).out, "x|unset|closed\n");

  // A program that cannot be started gives 127, the shell's own code for a command not found.
  ProcessResult absent = run_process("/nonexistent/program", {});
  EXPECT_EQ(absent.exit_code, 127);

  // The hang guard: the limit is far below the child's sleep.
  ProcessOptions slow;
  slow.args = {"30"};
  slow.time_limit = std::chrono::seconds(1);
  ProcessResult killed = run_process("/bin/sleep", slow);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.signal, SIGKILL);
}

}  // namespace
}  // namespace halvane::test
