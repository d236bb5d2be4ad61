#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/owned_fd.hpp"

namespace halvane {
namespace {

// A pseudo-terminal: the program's side is `terminal`, the person's `keyboard`.
struct Pty {
  test::OwnedFd keyboard;
  test::OwnedFd terminal;
  Pty() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr), 0);
    keyboard.reset(ends[0]);
    terminal.reset(ends[1]);
  }
  // Waits (boundedly, so a fault cannot hang the run) until echo is off.
  bool echo_goes_off() const {
    for (int i = 0; i < 1000; ++i) {
      if (!echo_on()) return true;
      ::usleep(10000);
    }
    return false;
  }
  bool echo_on() const {
    termios mode{};
    EXPECT_EQ(::tcgetattr(terminal.get(), &mode), 0);
    return (mode.c_lflag & ECHO) != 0;
  }
  // Reads what the program showed until `text` has appeared.
  std::string read_until(std::string_view text) const {
    std::string shown;
    while (shown.find(text) == std::string::npos) {
      pollfd p{keyboard.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buffer[256];
      const ssize_t n = ::read(keyboard.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
  }
  void type(std::string_view text) const {
    ASSERT_EQ(::write(keyboard.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

// waitpid, bounded so that a fault cannot hang the run: 0 when nothing
// happened in time.
pid_t wait_boundedly(pid_t child, int& status, int flags) {
  for (int i = 0; i < 1000; ++i) {
    const pid_t got = ::waitpid(child, &status, flags | WNOHANG);
    if (got != 0) return got;
    ::usleep(10000);
  }
  return 0;
}

// Waits (boundedly) until `child` sleeps in the kernel: with echo off, that
// is the read of the line, where a person's Ctrl-Z finds the program. Sent
// before that, the signal can land while ThreadSanitizer's wrapper of read()
// still holds it back, and the stop then waits for the line.
bool waits_at_the_prompt(pid_t child) {
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat(stat_path);
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

TEST(TerminalTest, EchoIsOffBeforeThePromptAndBackAfterTheLine) {
  Pty pty;
  ASSERT_TRUE(pty.echo_on());
  std::expected<SecretString, std::string> got;
  std::thread reader([&] { got = read_password_from(pty.terminal.get(), "Password: "); });
  pty.read_until("Password: ");
  EXPECT_FALSE(pty.echo_on());
  pty.type("hunter2\n");
  reader.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->view(), "hunter2");
  EXPECT_TRUE(pty.echo_on());
}

TEST(TerminalTest, WithoutAWayToTurnEchoOffNothingIsPromptedOrRead) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const test::OwnedFd program(ends[0]);
  const test::OwnedFd person(ends[1]);
  ASSERT_EQ(::write(person.get(), "typed\n", 6), 6);
  auto got = read_password_from(program.get(), "Password: ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::strerror(ENOTTY));
  char buffer[16];
  EXPECT_EQ(::recv(person.get(), buffer, sizeof buffer, MSG_DONTWAIT), -1)
      << "a prompt was written";
}

// Ctrl-Z at the prompt: a program that stops leaves the terminal as it found
// it, and echo is off again once it runs on. In an orphaned process group the
// kernel discards the stop, and echo must go back off at once.
TEST(TerminalTest, CtrlZRestoresTheTerminalAndTheRestStaysHidden) {
  struct Case {
    const char* label;
    bool orphaned;
  };
  for (const Case c : {Case{"own process group", false}, Case{"orphaned group", true}}) {
    SCOPED_TRACE(c.label);
    Pty pty;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A new group under this process is not orphaned; a new session is.
      if (c.orphaned ? ::setsid() < 0 : ::setpgid(0, 0) != 0) ::_exit(2);
      auto got = read_password_from(pty.terminal.get(), "Password: ");
      ::_exit(got && got->view() == "pw" ? 0 : 1);
    }
    pty.read_until("Password: ");
    ASSERT_TRUE(pty.echo_goes_off());
    ASSERT_TRUE(waits_at_the_prompt(child));
    ASSERT_EQ(::kill(child, SIGTSTP), 0);
    int status = 0;
    if (!c.orphaned) {
      if (wait_boundedly(child, status, WUNTRACED) != child || !WIFSTOPPED(status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the program did not stop";
      }
      EXPECT_TRUE(pty.echo_on());
      ASSERT_EQ(::kill(child, SIGCONT), 0);
    }
    // The program turns echo off again in its own time.
    EXPECT_TRUE(pty.echo_goes_off());
    pty.type("pw\n");
    if (wait_boundedly(child, status, 0) != child) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the program did not finish reading";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(pty.echo_on());
  }
}

TEST(SecretStringTest, AppendKeepsEveryByteAcrossGrowth) {
  SecretString secret;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    secret.append(std::string_view(&c, 1));
    expected.push_back(c);
  }
  EXPECT_EQ(secret.view(), expected);
  secret.pop_back();
  expected.pop_back();
  EXPECT_EQ(secret.view(), expected);
}

}  // namespace
}  // namespace halvane
