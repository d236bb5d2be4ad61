#pragma once
#include "support/source_dir.hpp"
// A child process spoken to in lines, for tests that check the program's
// output with a real peer tool (node with jose, openssl). What is written
// goes to the child's stdin; its stdout is read one line at a time; its
// stderr is the test's. Destruction closes stdin, then kills and reaps the
// child if it has not ended. Not thread-safe: one test thread drives it.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::testing {

class LineProcess {
 public:
  // argv[0] is looked up on PATH.
  [[nodiscard]] static std::expected<std::unique_ptr<LineProcess>, std::string> start(
      const std::vector<std::string>& argv);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Writes the text and a line feed; false once the child has gone.
  [[nodiscard]] bool write_line(std::string_view line);
  // The next line without its line feed; nullopt at end of output or when
  // nothing arrives within `limit` (a guard against hangs, not a timing test).
  [[nodiscard]] std::optional<std::string> read_line(
      std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  LineProcess(int pid, int to_child, int from_child);
  int pid_;
  int to_child_;
  int from_child_;
  std::string pending_;
};


}  // namespace halvane::testing
