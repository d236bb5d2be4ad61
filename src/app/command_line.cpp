#include "app/command_line.hpp"

#include "base/json_text.hpp"
#include "base/program_info.hpp"

namespace halvane {
namespace {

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
      streams.out.line(std::string(kProgramName) + " " + std::string(kProgramVersion));
      return ExitStatus::kSuccess;
    }
    if (first == "-h" || first == "help" || first == "--help") {
      streams.out.line(kUsageText);
      return ExitStatus::kSuccess;
    }
  }
  auto chosen = choose_command(args);
  if (!chosen) {
    streams.err.line(kUsageText);
    return ExitStatus::kUsage;
  }
  CommandOutcome outcome = run_command(*chosen, streams);
  if (outcome) return *outcome;
  // Failure texts carry what peers said; a peer must not forge our lines or
  // drive the terminal.
  streams.err.message(escape_control_characters(outcome.error()));
  return ExitStatus::kFailure;
}

}  // namespace halvane
