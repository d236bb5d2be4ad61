#include "platform/allocator_tuning.hpp"

#include <malloc.h>

namespace halvane {
namespace {

// A few transfers' worth of buffers, or one large tool result's: its body,
// its parsed form and its line each take about its size again.
constexpr int kTrimThresholdBytes = 8 * 1024 * 1024;
// Blocks up to this size come from the heap, not from a mapping of their own
// that is handed back when freed.
constexpr int kMmapThresholdBytes = 8 * 1024 * 1024;

}  // namespace

void keep_freed_heap_mapped() noexcept {
  // Both fixed: glibc otherwise moves them as it sees large blocks come and go.
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

}  // namespace halvane
