/*
 * Starts a child with its stdin and stdout on two pipes and exchanges newline-ended text with it.
 * start() makes the pipes and the process, then hands the parent's ends and the pid to the object,
 * which holds them until the destructor closes and reaps. write_line() loops until the whole line
 * is in the pipe, while read_line() polls and keeps bytes beyond the first line feed in pending_
 * for later calls.
 */
#include "support/line_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace halvane::testing {

std::expected<std::unique_ptr<LineProcess>, std::string> LineProcess::start(
    const std::vector<std::string>& argv) {
  // A child that dies early must show up as a failed write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold a write end
  // of its own stdin and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::unexpected(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // Once this copy is closed, read() can report end of output when the child has gone.
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::unexpected(argv[0] + ": " + std::strerror(rc));
  }
  return std::unique_ptr<LineProcess>(new LineProcess(pid, in[1], out[0]));
}

LineProcess::LineProcess(int pid, int to_child, int from_child)
    : pid_(pid), to_child_(to_child), from_child_(from_child) {}

LineProcess::~LineProcess() {
  close(to_child_);
  // The child ends on its own once stdin closes; give it a moment, then insist.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      close(from_child_);
      return;
    }
    // 100 rounds of 20 ms give the child about two seconds before the kill.
    usleep(20'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  close(from_child_);
}

bool LineProcess::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(to_child_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A chunk "a\nb\nc" gives "a" now and "b" on the next call without polling, and leaves "c"
    // until its line feed comes.
    if (const auto eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    // The limit covers the whole line, so each wait gets only what remains of it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{from_child_, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace halvane::testing
