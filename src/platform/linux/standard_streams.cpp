/*
 * Ignores SIGPIPE, so writing to a closed pipe fails with EPIPE instead of ending the process.
 */
#include "platform/standard_streams.hpp"

#include <csignal>

namespace halvane {

void prepare_standard_streams() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace halvane
