#pragma once
// A DiagnosticSink that keeps every write whole, for tests of what a
// component says to people and of how it is cut into writes.
#include <mutex>
#include <string>
#include <vector>

#include "platform/diagnostics.hpp"

namespace halvane::test {

class MemoryDiagnosticSink final : public DiagnosticSink {
 public:
  void write(std::string_view text) override;

  // Any thread. Each write as it came, in order.
  [[nodiscard]] std::vector<std::string> writes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

}  // namespace halvane::test
