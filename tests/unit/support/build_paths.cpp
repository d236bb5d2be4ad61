/*
 * Gives tests the source directory and program path as strings.
 */
#include "support/build_paths.hpp"

namespace halvane::testing {

std::string source_dir() {
  return HALVANE_TEST_SOURCE_DIR;
}

std::string program_path() {
  return HALVANE_TEST_PROGRAM;
}

}  // namespace halvane::testing
