#include "platform/allocator_tuning.hpp"

namespace halvane {

// The Windows heap keeps freed pages committed on its own terms, and WinHTTP
// takes no wiped buffers from this program: nothing to tune.
void keep_freed_heap_mapped() noexcept {}

}  // namespace halvane
