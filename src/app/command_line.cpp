#include "app/command_line.hpp"

#include <ostream>

#include "base/program_info.hpp"

namespace halvane {
namespace {

// One write per line, so that a line is never split by another thread's text.
void write_line(std::ostream& stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  stream << line;
  stream.flush();
}

CommandOutcome run_command(const ChosenCommand& chosen, const Streams& streams) {
  // Every option is checked before the front end uses any of them.
  auto options = parse_options(chosen.rest, chosen.spec->options);
  if (!options) return std::unexpected(std::move(options.error()));
  return chosen.spec->front_end(*options, streams);
}

}  // namespace

ExitStatus run_command_line(std::span<const std::string> args, const Streams& streams) {
  if (!args.empty()) {
    const std::string& first = args.front();
    if (first == "-V" || first == "--version") {
      write_line(streams.out, std::string(kProgramName) + " " + std::string(kProgramVersion));
      return ExitStatus::kSuccess;
    }
    if (first == "-h" || first == "help" || first == "--help") {
      write_line(streams.out, kUsageText);
      return ExitStatus::kSuccess;
    }
  }
  auto chosen = choose_command(args);
  if (!chosen) {
    write_line(streams.err, kUsageText);
    return ExitStatus::kUsage;
  }
  CommandOutcome outcome = run_command(*chosen, streams);
  if (outcome) return *outcome;
  write_line(streams.err, "halvane-mcp: " + outcome.error());
  return ExitStatus::kFailure;
}

}  // namespace halvane
