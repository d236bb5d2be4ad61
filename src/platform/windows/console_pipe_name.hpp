#pragma once
// The rule by which an MSYS or Cygwin terminal window counts as a terminal:
// such a window hands a native program a named pipe, not a console.
#include <string_view>

namespace halvane {

// Whether `name` (as GetFileInformationByHandleEx gives it, with or without
// its leading backslash) is the pseudo-terminal pipe of an MSYS or Cygwin
// terminal: it begins with "msys-" or "cygwin-" and contains "-pty".
[[nodiscard]] bool is_terminal_pipe_name(std::wstring_view name);

}  // namespace halvane
