#include "platform/allocator_tuning.hpp"

#include <malloc.h>

namespace halvane {
namespace {

// A few transfers' worth of buffers; also fixes the threshold, which glibc
// otherwise moves as it sees large blocks come and go.
constexpr int kTrimThresholdBytes = 1024 * 1024;

}  // namespace

void keep_freed_heap_mapped() noexcept {
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace halvane
