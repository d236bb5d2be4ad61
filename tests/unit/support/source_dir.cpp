/*
 * Takes the environment's answer unchecked, or else climbs from two starting directories, the
 * working one first, until a marker file turns up.
 */
#include "support/source_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_root_above(fs::path start) {
  for (fs::path dir = std::move(start); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "tests/peers/peer_server.mjs")) return dir;
    // The parent of "/" is "/" itself, so without this stop the climb would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::string source_dir() {
  if (const char* env = std::getenv("HALVANE_SOURCE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  std::error_code ec;
  // A lookup that fails gives an empty path, whose search ends at once.
  for (const fs::path& start : {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec)}) {
    if (auto root = find_root_above(start)) return root->string();
  }
  throw std::runtime_error("cannot find the repository root; set HALVANE_SOURCE_DIR");
}

}  // namespace halvane::testing
