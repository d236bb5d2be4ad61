#pragma once
// The commands of the program, one table from command word to its option
// table and its front end. A front end runs after its options were parsed:
// it checks required options, reads certificate files in its fixed order and
// hands over to the command's flow.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/parse_options.hpp"
#include "platform/diagnostics.hpp"

namespace halvane {

enum class ExitStatus : unsigned char { kSuccess = 0, kFailure = 1, kUsage = 2 };

// Where a command writes its texts for people: `out` carries only doctor's
// report (serve's replies have their own writer), `err` everything else.
struct Streams {
  DiagnosticSink& out;
  DiagnosticSink& err;
};

// The status a command ends with, or the message that ends it; the command
// line prints a message as "halvane-mcp: {message}" with status 1.
using CommandOutcome = std::expected<ExitStatus, std::string>;

using FrontEnd = CommandOutcome (*)(const ParsedOptions& options, const Streams& streams);

struct CommandSpec {
  std::string_view word;  // the first argument
  // A second argument, compared exactly, that selects this variant of `word`
  // ("--device"); empty for the plain command.
  std::string_view flag;
  OptionTable options;
  FrontEnd front_end;
};

struct ChosenCommand {
  const CommandSpec* spec;
  std::span<const std::string> rest;  // what parse_options gets
};

// The command chosen by the process arguments (program name excluded), or
// nothing when the first one is no command word. Words compare exactly.
[[nodiscard]] std::optional<ChosenCommand> choose_command(std::span<const std::string> args);

}  // namespace halvane
