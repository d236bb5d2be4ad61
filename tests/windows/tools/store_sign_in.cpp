// Saves standard input as the sign-in, through the program's own store, so
// that the end-to-end tests under Wine can start from a saved sign-in the way
// the Linux suite does with secret-tool.
#include <iostream>
#include <iterator>
#include <string>

#include "platform/system_sign_in_store.hpp"

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>()};
  auto written = halvane::open_system_sign_in_store()->write(text);
  if (!written) {
    std::cerr << written.error() << '\n';
    return 1;
  }
  return 0;
}
