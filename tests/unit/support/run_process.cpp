/*
 * Runs one program to its end and collects its output and its exit code or signal. run_process()
 * makes three pipes, spawn() wires them to the child, and the parent then closes the child's ends.
 * pump() moves input and output through poll() until both outputs end or the time limit passes,
 * and only after that is the child reaped. Each descriptor is owned by an Fd, and closing a pipe
 * end early by resetting its Fd is how the steps signal that a stream is finished.
 */
#include "support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

extern char** environ;

namespace halvane::test {
namespace {

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so that one descriptor is
// not closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a child started by another thread at this moment
  // does not keep an end open. The dup2 copies on 0, 1 and 2 lack the flag and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {Fd(fds[0]), Fd(fds[1])};
}

// Merging through a map keeps one entry for each name. With A=1 and B=2 inherited, setting A to 3
// and B to nullopt leaves just A=3.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Split at the first '=', so X=a=b gives the name X and the value a=b.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used; the
// null ends the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Reads what is there; false at end of stream.
bool drain(int fd, std::string& sink) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // An interrupted read is not the end of the stream, so the caller keeps the descriptor.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

struct ChildPipes {
  Pipe in;
  Pipe out;
  Pipe err;
};

int spawn(const std::string& program, const ProcessOptions& options, ChildPipes& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.stdin_mode) {
    case StdinMode::kDevNull:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case StdinMode::kBytes:
      posix_spawn_file_actions_adddup2(&actions, pipes.in.read.get(), 0);
      break;
    case StdinMode::kClosed:
      posix_spawn_file_actions_addclose(&actions, 0);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, pipes.out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err.write.get(), 2);
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error; run_process() builds its message from errno.
    errno = rc;
    return -1;
  }
  return pid;
}

// Writes what the pipe takes now; closes it when all is written or the child
// stopped reading.
void feed(Fd& in, std::string_view bytes, std::size_t& written) {
  ssize_t n = ::write(in.get(), bytes.data() + written, bytes.size() - written);
  if (n > 0) written += static_cast<std::size_t>(n);
  // A partial write leaves the pipe open: with 5 of 8 bytes taken, the next call starts at byte 5.
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size()) in.reset();
}

void pump(ChildPipes& pipes, const ProcessOptions& options, ProcessResult& result, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  std::size_t written = 0;
  // With nothing to send, the child gets its end of input at once.
  if (options.stdin_mode == StdinMode::kBytes && options.stdin_bytes.empty()) {
    pipes.in.write.reset();
  }
  while (pipes.out.read.get() >= 0 || pipes.err.read.get() >= 0) {
    // poll() ignores entries with a negative descriptor and clears their revents, so finished
    // pipes can stay in the array.
    pollfd fds[3] = {{pipes.out.read.get(), POLLIN, 0},
                     {pipes.err.read.get(), POLLIN, 0},
                     {pipes.in.write.get(), POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      return;
    }
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) std::abort();
    // A hang-up can come without POLLIN, so any event leads to a read, which yields leftover bytes
    // or the end.
    if (fds[0].revents != 0 && !drain(fds[0].fd, result.out)) pipes.out.read.reset();
    if (fds[1].revents != 0 && !drain(fds[1].fd, result.err)) pipes.err.read.reset();
    if (fds[2].revents != 0) feed(pipes.in.write, options.stdin_bytes, written);
  }
}

}  // namespace

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
  static std::once_flag ignore_sigpipe;
  // Writing to a child that stopped reading then fails with EPIPE, and feed() closes the pipe,
  // instead of a signal ending this process.
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  ChildPipes pipes{make_pipe(), make_pipe(), make_pipe()};
  ::fcntl(pipes.in.write.get(), F_SETFL, O_NONBLOCK);
  ProcessResult result;
  pid_t pid = spawn(program, options, pipes);
  if (pid < 0) {
    result.exit_code = 127;
    result.err = "cannot start " + program + ": " + std::system_category().message(errno);
    return result;
  }
  // Only the child may hold these ends, or end of stream never comes.
  pipes.in.read.reset();
  pipes.out.write.reset();
  pipes.err.write.reset();
  if (options.stdin_mode != StdinMode::kBytes) pipes.in.write.reset();
  pump(pipes, options, result, pid);

  int status = 0;
  // A signal handler can interrupt the wait before the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string halvane_binary() {
  const char* path = std::getenv("HALVANE_BINARY");
  return path == nullptr ? std::string() : std::string(path);
}

}  // namespace halvane::test
