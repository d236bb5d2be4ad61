#pragma once
// The console for `login`: whether standard input is a terminal, one line from
// standard input, and a password read from the terminal itself with echo off.
// All calls block; flows run them on the blocking pool.
#include <expected>
#include <string>
#include <string_view>

#include "platform/secret_string.hpp"

namespace halvane {

[[nodiscard]] bool stdin_is_terminal();

// One line from standard input without its line end; end of input gives what
// was read so far (possibly nothing).
[[nodiscard]] std::expected<std::string, std::string> read_stdin_line();

// Writes `prompt` to /dev/tty and reads one line from it with echo turned off.
// The terminal's mode is restored on every path, Ctrl-C included (the signal
// is delivered again once the mode is back).
[[nodiscard]] std::expected<SecretString, std::string> read_password(std::string_view prompt);

}  // namespace halvane
