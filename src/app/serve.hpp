#pragma once
// The `serve` command after its options were parsed and its certificate files
// read: the set-up of the seat connection, the serving line, and the MCP
// server on standard input and output until the input ends.
#include "app/commands.hpp"
#include "base/endpoints.hpp"

namespace halvane {

// Never returns while standard input stays open. The runtime is left running
// on purpose when the server ends: the caller ends the process at once.
[[nodiscard]] CommandOutcome run_serve(EndpointSettings settings, const Streams& streams);

}  // namespace halvane
