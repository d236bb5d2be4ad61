#pragma once
// The program's name and version as every text that names it spells them
// (the version line, the server and client info of the protocol). The
// version is CMake's project version.
#include <string_view>

namespace halvane {

inline constexpr std::string_view kProgramName = "halvane-mcp";
inline constexpr std::string_view kProgramVersion = HALVANE_VERSION;

}  // namespace halvane
