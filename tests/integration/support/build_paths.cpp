/*
 * Returns two paths fixed at compile time through build macros.
 */
#include "support/build_paths.hpp"

namespace halvane::test {

std::string source_dir() {
  return HALVANE_TEST_SOURCE_DIR;
}

std::string program_path() {
  return HALVANE_TEST_PROGRAM;
}

}  // namespace halvane::test
