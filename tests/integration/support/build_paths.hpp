#pragma once
// Where the tests find the repository and the program, as CMake saw them when
// the build was configured; so ctest needs no environment of its own.
#include <string>

namespace halvane::test {

// The repository root.
[[nodiscard]] std::string source_dir();

// The halvane-mcp binary of this build.
[[nodiscard]] std::string program_path();

}  // namespace halvane::test
