#pragma once
// The program has no log: its texts for people go to standard error (the
// version, the help text and doctor's report to standard output), a whole
// line at a time. Each text goes out in one write, so that lines written by
// different threads never interleave, and the program's own lines carry one
// prefix, added here.
#include <string_view>

namespace halvane {

// Where a command's texts for people go. Safe to call from any thread; a
// holder by reference must not outlive it.
class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;

  // Puts `text` out as it is, in one write. A text that cannot be written is
  // dropped: there is nowhere left to report that.
  virtual void write(std::string_view text) = 0;

  // `text` and a line feed.
  void line(std::string_view text);
  // The program's own line: "halvane-mcp: ", `text` and a line feed.
  void message(std::string_view text);
};

// Writes to a file descriptor the process holds open for its whole life:
// standard output or standard error.
class FdDiagnosticSink final : public DiagnosticSink {
 public:
  explicit FdDiagnosticSink(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

}  // namespace halvane
