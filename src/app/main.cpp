// Process entry: everything but the platform's duties lives in run_command_line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "platform/process_hardening.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: nothing may read the secrets this process will
  // hold, and nothing may be started with the host's key log file.
  if (auto hardened = halvane::harden_process(); !hardened) {
    const std::string line =
        "halvane-mcp: this process's memory cannot be protected: " + hardened.error() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  // A closed standard output must be an error value, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto status = halvane::ExitStatus::kFailure;
  try {
    status = halvane::run_command_line(args, {std::cout, std::cerr});
  } catch (const std::exception& e) {
    std::cerr << (std::string("halvane-mcp: ") + e.what() + "\n");
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit, not return: a thread still blocked reading standard input must not
  // hold the process, and no static destructor may race it.
  std::_Exit(static_cast<int>(status));
}
