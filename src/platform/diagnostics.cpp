#include "platform/diagnostics.hpp"

#include <string>

#include "platform/fd_io.hpp"

namespace halvane {
namespace {

constexpr std::string_view kPrefix = "halvane-mcp: ";

// The parts joined first, so that they leave in one write.
void write_joined(DiagnosticSink& sink, std::string_view prefix, std::string_view text) {
  std::string joined;
  joined.reserve(prefix.size() + text.size() + 1);
  joined.append(prefix).append(text).push_back('\n');
  sink.write(joined);
}

}  // namespace

void DiagnosticSink::line(std::string_view text) {
  write_joined(*this, {}, text);
}

void DiagnosticSink::message(std::string_view text) {
  write_joined(*this, kPrefix, text);
}

void FdDiagnosticSink::write(std::string_view text) {
  // A standard stream that cannot be written has nowhere left to report to.
  (void)write_fd_all(fd_, text);
}

}  // namespace halvane
