#include "platform/terminal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace halvane {
namespace {

std::string system_text(int error) {
  return std::strerror(error);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// What the signal handlers need while echo is off. Handlers may only touch
// lock-free atomics and async-signal-safe calls; the two modes are written
// before g_tty_fd publishes them.
std::atomic<int> g_tty_fd{-1};
termios g_saved_mode{};
termios g_quiet_mode{};

constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_and_reraise(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_tty_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_mode);
  // The signal is blocked while its handler runs: unblock it so the default
  // action (stop, or end) happens here and not again in this handler.
  sigset_t this_signal;
  sigemptyset(&this_signal);
  sigaddset(&this_signal, signal_number);
  if (signal_number == SIGTSTP) {
    // Stop with the terminal as the shell expects it. raise() returns once
    // the person resumes the program, or at once when the kernel discards
    // the stop (an orphaned process group): either way the prompt is still
    // being read, so echo goes back off.
    std::signal(SIGTSTP, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &this_signal, nullptr);
    std::raise(SIGTSTP);
    ::pthread_sigmask(SIG_BLOCK, &this_signal, nullptr);
    std::signal(SIGTSTP, restore_and_reraise);
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_quiet_mode);
    errno = saved_errno;
    return;
  }
  std::signal(signal_number, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &this_signal, nullptr);
  std::raise(signal_number);
  errno = saved_errno;
}

// Echo off for the lifetime of the object, with the handlers that keep the
// terminal usable whatever signal arrives meanwhile.
class EchoOff {
 public:
  // The system's error number when echo could not be turned off.
  [[nodiscard]] int start(int fd) {
    if (::tcgetattr(fd, &g_saved_mode) != 0) return errno;
    g_quiet_mode = g_saved_mode;
    g_quiet_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_quiet_mode.c_lflag |= ECHONL;
    fd_ = fd;
    g_tty_fd.store(fd);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      old_ending_[i] = std::signal(kEndingSignals[i], restore_and_reraise);
    }
    old_stop_ = std::signal(SIGTSTP, restore_and_reraise);
    // TCSANOW, not TCSAFLUSH: a password typed ahead must not be thrown away.
    if (::tcsetattr(fd, TCSANOW, &g_quiet_mode) != 0) {
      const int error = errno;
      stop();
      return error;
    }
    termios now{};
    // tcsetattr succeeds if any one change took, so check that echo is off.
    if (::tcgetattr(fd, &now) != 0 || (now.c_lflag & ECHO) != 0) {
      stop();
      return EIO;
    }
    return 0;
  }
  ~EchoOff() { stop(); }
  EchoOff() = default;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void stop() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSANOW, &g_saved_mode);
    g_tty_fd.store(-1);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      std::signal(kEndingSignals[i], old_ending_[i]);
    }
    std::signal(SIGTSTP, old_stop_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::array<void (*)(int), kEndingSignals.size()> old_ending_{};
  void (*old_stop_)(int) = SIG_DFL;
};

// Reads bytes up to a line feed into `out`; stops at end of input. `append`
// adds one byte.
template <typename Append>
std::expected<void, std::string> read_line(int fd, Append append) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    if (n == 0 || c == '\n') return {};
    append(c);
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::expected<std::string, std::string> read_stdin_line() {
  std::string line;
  auto read = read_line(STDIN_FILENO, [&line](char c) { line.push_back(c); });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::expected<SecretString, std::string> read_password(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  FdCloser closer{fd};
  return read_password_from(fd, prompt);
}

std::expected<SecretString, std::string> read_password_from(int fd, std::string_view prompt) {
  EchoOff quiet;
  // Echo goes off before the prompt: whatever is typed after it stays hidden.
  if (const int error = quiet.start(fd); error != 0) return std::unexpected(system_text(error));
  if (auto written = write_all(fd, prompt); !written) return std::unexpected(written.error());
  SecretString password;
  auto read = read_line(fd, [&password](char c) { password.append(std::string_view(&c, 1)); });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!password.empty() && password.view().back() == '\r') password.pop_back();
  return password;
}

}  // namespace halvane
