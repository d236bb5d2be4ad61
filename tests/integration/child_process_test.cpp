/*
 * Runs small shell programs through run_process and ChildProcess and checks their output, exit
 * status, environment and time limit. run_process feeds the input and collects both outputs in one
 * call, while ChildProcess::start leaves a child to talk with line by line.
 */
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace halvane::test {
namespace {

TEST(ChildProcessTest, LargeInputAndBothOutputsDoNotDeadlock) {
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += std::to_string(i) + "\n";
  // tee sends over 1 MiB to both outputs while input is still arriving; a parent that wrote all
  // input before reading either pipe would block.
  ChildResult result = run_process({.argv = {"/bin/sh", "-c", "tee /dev/stderr; exit 3"}}, input);
  EXPECT_EQ(result.out, input);
  EXPECT_EQ(result.err, input);
  EXPECT_EQ(result.exit_code, 3);
}

TEST(ChildProcessTest, InputModesEnvironmentAndFailures) {
  ChildOptions probe;
  // `${HOME-unset}` tells an absent variable from an empty one, and `exec 3<&0` fails when
  // descriptor 0 is closed.
  probe.argv = {"sh", "-c",
                "printf '%s|%s|' \"$HALVANE_X\" \"${HOME-unset}\"; "
                "(exec 3<&0) 2>/dev/null && echo open || echo closed"};
  probe.env = {{"HALVANE_X", "x"}, {"HOME", std::nullopt}};
  probe.input = ChildOptions::Input::kDevNull;
  EXPECT_EQ(run_process(probe).out, "x|unset|open\n");
  probe.input = ChildOptions::Input::kClosed;
  EXPECT_EQ(run_process(probe).out, "x|unset|closed\n");

  ChildResult absent = run_process({.argv = {"/nonexistent/program"}});
  EXPECT_EQ(absent.exit_code, 127);

  // The hang guard: the limit is far below the child's sleep.
  ChildResult killed = run_process({.argv = {"sleep", "30"}}, {}, std::chrono::seconds(1));
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.signal, SIGKILL);
}

TEST(ChildProcessTest, SpokenToInLines) {
  auto child =
      ChildProcess::start({.argv = {"sh", "-c", "while read -r l; do echo \"<$l>\"; done"}});
  ASSERT_TRUE(child.has_value()) << child.error();
  // The unfinished `tw` gives no line until `o` and a newline complete it as `two`.
  ASSERT_TRUE(child->write("one\ntw"));
  EXPECT_EQ(child->read_line(), "<one>");
  ASSERT_TRUE(child->write("o\n"));
  EXPECT_EQ(child->read_line(), "<two>");
  child->close_input();
  EXPECT_EQ(child->read_line(), std::nullopt);
}

}  // namespace
}  // namespace halvane::test
