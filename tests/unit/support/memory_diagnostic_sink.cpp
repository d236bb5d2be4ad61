/*
 * Keeps each diagnostic write as its own string, under a mutex, and hands out copies of the list.
 */
#include "support/memory_diagnostic_sink.hpp"

namespace halvane::test {

void MemoryDiagnosticSink::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  writes_.emplace_back(text);
}

std::vector<std::string> MemoryDiagnosticSink::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace halvane::test
