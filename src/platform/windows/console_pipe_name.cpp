/*
 * Tells a terminal's pipe from other pipes by its name alone; the match is case sensitive.
 */
#include "platform/windows/console_pipe_name.hpp"

namespace halvane {

bool is_terminal_pipe_name(std::wstring_view name) {
  if (name.starts_with(L'\\')) name.remove_prefix(1);
  const bool runtime = name.starts_with(L"msys-") || name.starts_with(L"cygwin-");
  return runtime && name.find(L"-pty") != std::wstring_view::npos;
}

}  // namespace halvane
