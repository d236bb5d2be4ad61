/*
 * Only the exact value "1" counts; an unset variable or other text gives false.
 */
#include "support/test_keyring.hpp"

#include <cstdlib>
#include <string_view>

namespace halvane::test {

bool in_test_keyring() {
  const char* flag = std::getenv("HALVANE_IN_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

}  // namespace halvane::test
