#pragma once
// The program's entry after the platform's: answers --version and --help,
// chooses the command, parses its options, runs its front end and turns the
// outcome into an exit status and, on failure, one line on `streams.err`.
#include <span>
#include <string>
#include <string_view>

#include "app/commands.hpp"

namespace halvane {

// Thirteen lines, the last without a newline of its own.
inline constexpr std::string_view kUsageText =
    "usage:\n"
    "  halvane-mcp login  --signin URL --key PUBLISHABLE_KEY [--signin-cert FILE]\n"
    "  halvane-mcp login  --device --issuer URL --client NAME [--issuer-cert FILE]\n"
    "  halvane-mcp logout [--signin-cert FILE] [--issuer-cert FILE]\n"
    "  halvane-mcp serve  --seat URL --issuer URL [--seat-cert FILE] [--issuer-cert FILE] "
    "[--signin-cert FILE]\n"
    "  halvane-mcp doctor --seat URL --issuer URL [--seat-cert FILE] [--issuer-cert FILE] "
    "[--signin-cert FILE]\n"
    "\n"
    "login   sign in (email and password are asked for on the terminal) and keep\n"
    "        the refresh token in the system's credential store; with --device,\n"
    "        no password: a link and a code for the agent's person to confirm\n"
    "logout  remove it\n"
    "serve   an MCP server on standard input and output, forwarding to the seat\n"
    "doctor  check the sign-in, the token exchange and the seat, step by step";

// `args` are the process arguments after the program name. Runs on the
// calling thread; the flows it enters build their own runtimes.
[[nodiscard]] ExitStatus run_command_line(std::span<const std::string> args,
                                          const Streams& streams);

}  // namespace halvane
