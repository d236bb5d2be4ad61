#include "platform/terminal.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <io.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/windows/console_pipe_name.hpp"
#include "platform/windows/windows_error.hpp"
#include "platform/windows/wiped_wide.hpp"

namespace halvane {
namespace {

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) ::CloseHandle(handle);
  }
};

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetFileType(handle) == FILE_TYPE_CHAR && ::GetConsoleMode(handle, &mode) != 0;
}

bool is_terminal_pipe(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO ends in a flexible array; room for a pipe name of
  // MAX_PATH wide characters.
  std::vector<std::byte> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (::GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                     static_cast<DWORD>(buffer.size())) == 0) {
    return false;
  }
  return is_terminal_pipe_name(
      std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

// What the console control handler needs while echo is off. The handler runs
// on a thread of its own; the mode is written before the handle publishes it.
std::atomic<HANDLE> g_console{nullptr};
DWORD g_saved_mode = 0;

// Ctrl-C, Ctrl-Break, closing the window, logoff, shutdown: restore the mode
// and let the next handler (in the end, the system's, which ends the
// process) act as it would have.
BOOL WINAPI restore_on_control(DWORD) {
  const HANDLE console = g_console.load();
  if (console != nullptr) ::SetConsoleMode(console, g_saved_mode);
  return FALSE;
}

// Echo off for the lifetime of the object, with the control handler that
// keeps the console usable whatever ends the process meanwhile.
class EchoOff {
 public:
  // The system's error code when echo could not be turned off.
  [[nodiscard]] DWORD start(HANDLE console) {
    if (::GetConsoleMode(console, &g_saved_mode) == 0) return ::GetLastError();
    g_console.store(console);
    if (::SetConsoleCtrlHandler(restore_on_control, TRUE) == 0) {
      const DWORD error = ::GetLastError();
      g_console.store(nullptr);
      return error;
    }
    console_ = console;
    // Line input stays on (the console edits the line); only echo goes.
    const DWORD quiet = (g_saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                        ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
    if (::SetConsoleMode(console, quiet) == 0) {
      const DWORD error = ::GetLastError();
      stop();
      return error;
    }
    DWORD now = 0;
    if (::GetConsoleMode(console, &now) == 0 || (now & ENABLE_ECHO_INPUT) != 0) {
      stop();
      return ERROR_INVALID_FUNCTION;
    }
    return 0;
  }
  ~EchoOff() { stop(); }
  EchoOff() = default;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void stop() {
    if (console_ == nullptr) return;
    ::SetConsoleMode(console_, g_saved_mode);
    g_console.store(nullptr);
    ::SetConsoleCtrlHandler(restore_on_control, FALSE);
    console_ = nullptr;
  }

  HANDLE console_ = nullptr;
};

// One line from a console, without its line end, as UTF-8.
template <typename Append>
std::expected<void, std::string> read_console_line(HANDLE console, Append append) {
  WipedWide line;
  for (;;) {
    wchar_t c = 0;
    DWORD read = 0;
    if (::ReadConsoleW(console, &c, 1, &read, nullptr) == 0) {
      return std::unexpected(windows_error_text(::GetLastError()));
    }
    if (read == 0 || c == L'\n') break;
    // Ctrl-Z at the start of a line is the console's end of input.
    if (c == 0x1A && line.text.empty()) break;
    line.push_back(c);
  }
  if (!line.text.empty() && line.text.back() == L'\r') line.text.pop_back();
  auto text = to_utf8(line.text);
  if (!text) return std::unexpected(windows_error_text(text.error()));
  append(std::string_view(*text));
  wipe_string(*text);
  return {};
}

// One line of bytes from a file or pipe, without its line feed.
std::expected<std::string, std::string> read_byte_line(HANDLE handle) {
  std::string line;
  for (;;) {
    char c = 0;
    DWORD read = 0;
    if (::ReadFile(handle, &c, 1, &read, nullptr) == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      return std::unexpected(windows_error_text(error));
    }
    if (read == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::expected<void, std::string> write_console(HANDLE console, std::string_view text) {
  auto wide = to_utf16(text);
  if (!wide) return std::unexpected(windows_error_text(wide.error()));
  std::wstring_view rest = *wide;
  while (!rest.empty()) {
    DWORD written = 0;
    if (::WriteConsoleW(console, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ==
        0) {
      return std::unexpected(windows_error_text(::GetLastError()));
    }
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    rest.remove_prefix(written);
  }
  return {};
}

}  // namespace

bool stdin_is_terminal() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == INVALID_HANDLE_VALUE || input == nullptr) return false;
  return is_console(input) || is_terminal_pipe(input);
}

std::expected<std::string, std::string> read_stdin_line() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == INVALID_HANDLE_VALUE || input == nullptr) {
    return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
  }
  if (!is_console(input)) return read_byte_line(input);
  std::string line;
  auto read = read_console_line(input, [&line](std::string_view text) { line = text; });
  if (!read) return std::unexpected(std::move(read.error()));
  return line;
}

std::expected<SecretString, std::string> read_password(std::string_view prompt) {
  // The console itself, whatever standard input and output are.
  const HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return std::unexpected(windows_error_text(::GetLastError()));
  const HandleCloser input_closer{input};
  const HANDLE output =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    return std::unexpected(windows_error_text(::GetLastError()));
  }
  const HandleCloser output_closer{output};
  EchoOff quiet;
  // Echo goes off before the prompt: whatever is typed after it stays hidden.
  if (const DWORD error = quiet.start(input); error != 0) {
    return std::unexpected(windows_error_text(error));
  }
  if (auto written = write_console(output, prompt); !written) {
    return std::unexpected(written.error());
  }
  SecretString password;
  auto read =
      read_console_line(input, [&password](std::string_view text) { password.append(text); });
  // The line end typed was not echoed: move to the next line as a terminal
  // with echo off does.
  (void)write_console(output, "\r\n");
  if (!read) return std::unexpected(std::move(read.error()));
  return password;
}

std::expected<SecretString, std::string> read_password_from(int fd, std::string_view prompt) {
  const auto input = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (input == INVALID_HANDLE_VALUE || input == nullptr) {
    return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
  }
  EchoOff quiet;
  if (const DWORD error = quiet.start(input); error != 0) {
    return std::unexpected(windows_error_text(error));
  }
  if (auto written = write_console(input, prompt); !written) {
    return std::unexpected(written.error());
  }
  SecretString password;
  auto read =
      read_console_line(input, [&password](std::string_view text) { password.append(text); });
  if (!read) return std::unexpected(std::move(read.error()));
  return password;
}

}  // namespace halvane
