#include "platform/standard_streams.hpp"

namespace halvane {

// Windows has no SIGPIPE: a write to a closed pipe fails with
// ERROR_NO_DATA, which write_fd_all gives back as its error value. Standard
// streams are read and written through their handles, never in the C
// runtime's text mode, so no line end is rewritten either.
void prepare_standard_streams() noexcept {}

}  // namespace halvane
