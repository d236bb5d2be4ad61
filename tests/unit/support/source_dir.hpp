#pragma once
#include <string>

namespace halvane::testing {

// The repository root: HALVANE_SOURCE_DIR (set by ctest and ./dev test), else
// the nearest directory above the working directory or the test binary that
// holds tests/peers/peer_server.mjs. Throws std::runtime_error when none is
// found.
[[nodiscard]] std::string source_dir();

}  // namespace halvane::testing
