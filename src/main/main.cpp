/*
 * Prints the program's name and version, then reports success.
 */
#include <cstdio>

int main() {
  std::puts("halvane-mcp 0.1.0");
  return 0;
}
