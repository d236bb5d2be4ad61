#pragma once
// The program has no log: its only diagnostics are single lines on standard
// error. Each line goes out in one write so lines from different threads never
// interleave.
#include <functional>
#include <string_view>

namespace halvane {

// Writes `line` and a line feed to standard error.
void write_diagnostic_line(std::string_view line) noexcept;

// Where a component sends its standard-error lines; tests capture them.
using DiagnosticSink = std::function<void(std::string_view line)>;

}  // namespace halvane
