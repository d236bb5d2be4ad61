#pragma once
// Runs a program to its end with chosen arguments, standard input and
// environment, and captures what it wrote and how it ended.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane::test {

enum class StdinMode {
  kDevNull,  // reads see end of input at once
  kBytes,    // `stdin_bytes` through a pipe, then end of input
  kClosed,   // descriptor 0 is not open at all
};

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  StdinMode stdin_mode = StdinMode::kDevNull;
  std::string stdin_bytes;
  // Applied to a copy of this process's environment: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> working_directory;
  // A guard against hangs only: past it the child is killed and `timed_out` set.
  std::chrono::seconds time_limit{60};
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
};

// Runs `program` (a path) and waits for it. Both output pipes are drained
// while input is written, so no size of either can deadlock. A failure to
// start the child gives exit_code 127 with the reason in `err`. Thread-safe;
// it ignores SIGPIPE in this process, which the child does not inherit.
[[nodiscard]] ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// The program under test, from the HALVANE_BINARY environment variable that
// ctest sets; empty when unset.
[[nodiscard]] std::string halvane_binary();

}  // namespace halvane::test
