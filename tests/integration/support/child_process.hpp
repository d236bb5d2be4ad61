#pragma once
// A child process for tests: the program under test, a test peer in node, the
// openssl and secret-tool commands, or this test binary again. Its standard
// input is a pipe written by the test (or /dev/null, or closed); its standard
// output is a pipe read by the test; its standard error is the test's own or
// a pipe too. Destruction closes standard input, gives the child a moment to
// end, then kills and reaps it. One test thread drives a ChildProcess.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/owned_fd.hpp"

namespace halvane::test {

struct ChildOptions {
  enum class Input {
    kPipe,     // written by the test; end of input once it is closed
    kDevNull,  // reads see end of input at once
    kClosed,   // descriptor 0 is not open at all
  };

  // argv[0] is a path, or a name looked up on PATH.
  std::vector<std::string> argv{};
  Input input = Input::kPipe;
  // Into a pipe read by finish(), rather than the test's own standard error.
  bool capture_stderr = false;
  // Applied to a copy of this process's environment: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::string> working_directory{};
};

// How a child run to its end went, and what it wrote.
struct ChildResult {
  std::string out;
  std::string err;     // empty unless captured
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
};

class ChildProcess {
 public:
  // The reason the child could not be started, or the running child.
  [[nodiscard]] static std::expected<ChildProcess, std::string> start(const ChildOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Writes every byte to the child's standard input; false once it has gone.
  [[nodiscard]] bool write(std::string_view bytes);
  void close_input() { in_.reset(); }

  // The next line of standard output without its line feed; nullopt at the
  // end of output or when nothing arrives within `limit` (a guard against
  // hangs, not a timing test).
  [[nodiscard]] std::optional<std::string> read_line(
      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Writes `input` while reading both outputs (so no size of either can
  // deadlock), closes standard input, and waits for the outputs to end and
  // the child to exit. Past `limit` the child is killed and `timed_out` set.
  [[nodiscard]] ChildResult finish(std::string_view input, std::chrono::milliseconds limit);

  // Closes standard input, waits up to `grace` for the child to exit, kills
  // it after that, and reaps it. Nothing once it was reaped.
  void stop(std::chrono::milliseconds grace);

 private:
  ChildProcess(pid_t pid, OwnedFd in, OwnedFd out, OwnedFd err)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  void pump(std::string_view input, std::chrono::milliseconds limit, ChildResult& result);
  void reap(ChildResult* result);

  pid_t pid_ = -1;
  OwnedFd in_;
  OwnedFd out_;
  OwnedFd err_;
  std::string pending_;  // read from standard output, not yet a whole line
};

// Starts `options` (standard error captured), feeds it `input` and runs it to
// its end. A child that cannot be started gives exit code 127 with the
// reason in `err`.
[[nodiscard]] ChildResult run_process(ChildOptions options, std::string_view input = {},
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace halvane::test
