/*
 * Runs a table of pipe names through is_terminal_pipe_name, which must accept msys and cygwin pty
 * names, with or without the leading backslash, and turn down other pipes, other prefixes and the
 * empty name.
 */
#include "platform/windows/console_pipe_name.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(ConsolePipeNameTest, MsysAndCygwinPseudoTerminalsOnly) {
  struct Case {
    const wchar_t* name;
    bool terminal;
  };
  const Case cases[] = {
      {L"\\msys-1888ae32e00d56aa-pty0-from-master", true},
      {L"\\cygwin-e022582115c10879-pty3-to-master", true},
      {L"msys-1888ae32e00d56aa-pty0-from-master", true},
      {L"\\msys-1888ae32e00d56aa-pipe-0x1", false},  // a plain pipe of MSYS
      {L"\\mingw-1888ae32e00d56aa-pty0-from-master", false},
      {L"\\xmsys-1888ae32e00d56aa-pty0", false},
      {L"\\Winsock2\\CatalogChangeListener-1a4-0", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    // Only the length is streamed, as wide text does not print on a narrow stream.
    EXPECT_EQ(is_terminal_pipe_name(c.name), c.terminal) << std::wstring_view(c.name).size();
  }
}

}  // namespace
}  // namespace halvane
