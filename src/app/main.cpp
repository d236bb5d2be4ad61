// Process entry: everything but the platform's duties lives in run_command_line.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "platform/diagnostics.hpp"
#include "platform/fd_io.hpp"
#include "platform/process_hardening.hpp"
#include "platform/session_bus.hpp"
#include "platform/standard_streams.hpp"

int main(int argc, char** argv) {
  halvane::prepare_standard_streams();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Tasks of serve may still write to these after run_command_line returns;
  // _Exit below ends the process without destroying them.
  halvane::FdDiagnosticSink out(halvane::kStandardOutput);
  halvane::FdDiagnosticSink err(halvane::kStandardError);
  // Before any thread exists: nothing may read the secrets this process will
  // hold, and nothing may be started with the host's key log file.
  if (auto hardened = halvane::harden_process(); !hardened) {
    err.message("this process's memory cannot be protected: " + hardened.error());
    return 1;
  }
  // Also before any thread: it may set an environment variable.
  halvane::use_user_session_bus();

  auto status = halvane::ExitStatus::kFailure;
  try {
    status = halvane::run_command_line(args, {out, err});
  } catch (const std::exception& e) {
    err.message(e.what());
  }
  // _Exit, not return: a thread still blocked reading standard input must not
  // hold the process, and no static destructor may race it. Nothing is
  // buffered: every text went out in its own write.
  std::_Exit(static_cast<int>(status));
}
