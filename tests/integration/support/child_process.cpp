/*
 * Starts a child with posix_spawnp and talks to it through pipes. start() builds the environment,
 * redirections and signal set-up, then hands the parent's pipe ends to a ChildProcess. A test
 * either talks line by line with write() and read_line(), or calls finish(), which pumps all the
 * streams at once and then reaps. pid_ is positive while the child still has to be reaped and -1
 * afterwards, which keeps stop() and the destructor from waiting for or killing a process twice.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace halvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Merges the overrides into this process's variables by name, so none appears twice; for a name
// given twice in `env`, the later entry wins. The split is at the first '=', so "A=b=c" gives the
// name A and the value "b=c".
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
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

// The result points into `strings`, which must outlive it and stay unchanged until the spawn is
// done. The closing null marks the end of the array for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child gets the default SIGPIPE even though this process ignores it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without this flag the signal set above would be ignored, and an ignored SIGPIPE would carry
    // over into the child.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void redirect_input(SpawnSetup& setup, const ChildOptions& options, const Pipe& in) {
  switch (options.input) {
    case ChildOptions::Input::kPipe:
      posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), STDIN_FILENO);
      break;
    case ChildOptions::Input::kDevNull:
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case ChildOptions::Input::kClosed:
      posix_spawn_file_actions_addclose(&setup.actions, STDIN_FILENO);
      break;
  }
}

// Reads what is there into `sink`; false at the end of the stream.
bool drain(int fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // An interrupted or empty read is not the end: it returns true, so the caller polls again.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, since poll would take that as no limit at all. Fractions are cut off: 1.9 ms
  // left gives 1, and 0.4 ms gives 0.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildOptions& options) {
  // A child that ends early must show up as a failed write, not kill the test.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  // This must come first, because argv[0] is used below without another check.
  if (options.argv.empty()) return std::unexpected(std::string("no program to start"));
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) return std::unexpected(std::string("cannot make a pipe"));

  SpawnSetup setup;
  redirect_input(setup, options, *in);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  }
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
  }
  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = child_environment(options);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0)
    return std::unexpected("cannot start " + options.argv[0] + ": " +
                           std::system_category().message(rc));
  // Only the child may hold these ends, or the end of a stream never comes.
  if (options.input != ChildOptions::Input::kPipe) in->write.reset();
  if (!options.capture_stderr) err->read.reset();
  return ChildProcess(pid, std::move(in->write), std::move(out->read), std::move(err->read));
}

// Taking the pid away from `other` matters: its destructor would otherwise stop the child that now
// belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pending_(std::move(other.pending_)) {}

// After finish() there is no child left to wait for, so this returns at once; otherwise the child
// gets two seconds.
ChildProcess::~ChildProcess() {
  stop(std::chrono::seconds(2));
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered text is searched before polling, as one read can bring several lines. From "a\nb\nc"
// the calls give "a", then "b", while "c" stays in pending_ until its line feed comes. The
// deadline covers the whole call, not each poll.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (const auto eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    pollfd ready{out_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, milliseconds_until(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || !drain(out_.get(), pending_)) return std::nullopt;
  }
}

void ChildProcess::pump(std::string_view input, std::chrono::milliseconds limit,
                        ChildResult& result) {
  const auto deadline = Clock::now() + limit;
  // Output that read_line() took in but did not hand out still belongs to the result.
  result.out = std::exchange(pending_, {});
  // A blocking write larger than the room in the pipe could wait on a child that is itself waiting
  // for its output to be read.
  if (in_.get() >= 0) ::fcntl(in_.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) in_.reset();
  while (out_.get() >= 0 || err_.get() >= 0) {
    // poll skips negative descriptors and leaves their revents at zero, so streams already closed
    // need no special case.
    pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {in_.get(), POLLOUT, 0}};
    const int wait = milliseconds_until(deadline);
    if (wait == 0) {
      ::kill(pid_, SIGKILL);
      // finish() still reaps after this, so a child ended by this kill also reports SIGKILL in
      // `signal`.
      result.timed_out = true;
      return;
    }
    // After an interruption revents are still zero, so the checks below do nothing and the loop
    // starts over.
    if (::poll(fds, 3, wait) < 0 && errno != EINTR) return;
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read is
    // what finds the end.
    if (fds[0].revents != 0 && !drain(fds[0].fd, result.out)) out_.reset();
    if (fds[1].revents != 0 && !drain(fds[1].fd, result.err)) err_.reset();
    if (fds[2].revents == 0) continue;
    const ssize_t n = ::write(in_.get(), input.data(), input.size());
    if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
    // Written out, or the child stopped reading: either way its input ends.
    if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in_.reset();
  }
}

ChildResult ChildProcess::finish(std::string_view input, std::chrono::milliseconds limit) {
  ChildResult result;
  pump(input, limit, result);
  reap(&result);
  return result;
}

void ChildProcess::reap(ChildResult* result) {
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The system may reuse the number once the child is reaped, so it must not be kept for a later
  // kill.
  pid_ = -1;
  if (result == nullptr) return;
  // One of the two applies: exit_code stays -1 for a child ended by a signal, and signal stays 0
  // for one that exited.
  if (WIFEXITED(status)) result->exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  in_.reset();
  if (pid_ <= 0) return;
  // Most children end on their own once their input closes.
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const pid_t ended = ::waitpid(pid_, nullptr, WNOHANG);
    // Zero means still running. An error other than an interruption means there is no such child
    // to wait for, so it counts as gone.
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    // Tested after waitpid, so even a grace of zero gives a child that has already ended its
    // chance to be reaped without a kill.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  reap(nullptr);
}

ChildResult run_process(ChildOptions options, std::string_view input,
                        std::chrono::milliseconds limit) {
  // Set on the function's own copy, whatever the caller chose, so that `err` is filled in.
  options.capture_stderr = true;
  auto child = ChildProcess::start(options);
  if (!child) {
    ChildResult failed;
    // Shells use the same status for a command they cannot find, so callers can test exit_code
    // alone.
    failed.exit_code = 127;
    failed.err = std::move(child.error());
    return failed;
  }
  return child->finish(input, limit);
}

}  // namespace halvane::test
