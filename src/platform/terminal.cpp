/*
 * Reads a line from standard input, or a password from the controlling terminal around an echo-off
 * guard. Both go through read_line, and a failed system call comes back as the system's error
 * text. The guard keeps the terminal's mode in file-wide state shared with a signal handler, so
 * one password read may run at a time.
 */
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace halvane {
namespace {

std::string system_text(int error) { return std::strerror(error); }

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The mode to put back if a signal arrives while echo is off. Signal handlers
// may only touch lock-free atomics and async-signal-safe calls.
std::atomic<int> g_tty_fd{-1};
termios g_saved_mode{};

extern "C" void restore_and_reraise(int signal_number) {
  const int fd = g_tty_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_saved_mode);
  // Reset first, so that the raised signal takes its default action instead of entering this
  // handler again.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &g_saved_mode) != 0) return;
    termios quiet = g_saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // In canonical mode the line feed is still echoed, so Enter moves the cursor off the prompt
    // line.
    quiet.c_lflag |= ECHONL;
    // Published only once g_saved_mode is filled, so the handler never restores a mode that was
    // not read.
    g_tty_fd.store(fd);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) old_[index(s)] = std::signal(s, restore_and_reraise);
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &g_saved_mode);
    g_tty_fd.store(-1);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, old_[index(s)]);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static std::size_t index(int s) {
    switch (s) {
      case SIGINT: return 0;
      case SIGTERM: return 1;
      case SIGHUP: return 2;
      default: return 3;
    }
  }
  int fd_;
  bool active_ = false;
  void (*old_[4])(int) = {SIG_DFL, SIG_DFL, SIG_DFL, SIG_DFL};
};

// Reads bytes up to a line feed; stops at end of input.
std::expected<void, std::string> read_line(int fd, std::string& out) {
  for (;;) {
    char c = 0;
    // One byte at a time, so that whatever follows the line feed stays unread for the next reader.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    if (n == 0 || c == '\n') break;
    out.push_back(c);
  }
  // Drops one carriage return: "ab\r\n" gives "ab".
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return {};
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::expected<std::string, std::string> read_stdin_line() {
  std::string line;
  auto read = read_line(STDIN_FILENO, line);
  if (!read) return std::unexpected(std::move(read.error()));
  return line;
}

std::expected<SecretString, std::string> read_password(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  // Declared before the echo guard and so destroyed after it: the mode is restored while the
  // descriptor is still open.
  FdCloser closer{fd};
  if (::write(fd, prompt.data(), prompt.size()) < 0) return std::unexpected(system_text(errno));
  EchoOff quiet(fd);
  SecretString password;
  // Reserved so that growing never leaves an unwiped copy behind.
  password.mutable_value().reserve(4096);
  auto read = read_line(fd, password.mutable_value());
  if (!read) return std::unexpected(std::move(read.error()));
  return password;
}

}  // namespace halvane
