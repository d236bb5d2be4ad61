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

// Opens /dev/tty and reads the password there (read_password_from).
[[nodiscard]] std::expected<SecretString, std::string> read_password(std::string_view prompt);

// Turns echo off on the terminal `fd`, then writes `prompt` to it and reads
// one line. When echo cannot be turned off, nothing is read and the system's
// text is the failure: a password is never read with echo on. The terminal's
// mode is restored on every path: Ctrl-C and the other ending signals restore
// it and are delivered again; Ctrl-Z restores it before the process stops,
// and echo goes off again when the process is resumed (or at once, when the
// kernel discards the stop). One reader at a time.
[[nodiscard]] std::expected<SecretString, std::string> read_password_from(int fd,
                                                                          std::string_view prompt);

}  // namespace halvane
