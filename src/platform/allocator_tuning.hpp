#pragma once
// How the C allocator treats memory that a long-running `serve` frees and
// takes again at every call.
namespace halvane {

// Keeps freed memory at the top of each heap mapped up to a fixed size
// instead of handing it back to the system at once. libcurl takes and frees
// (wiped, through the wiping allocator) its buffers at every transfer: handed
// back, each new transfer paid page faults for them again, an eighth of a
// forwarded call's CPU under load. Large blocks (a big tool result's body,
// its parsed form, its line) come from the heap too, not from mappings of
// their own: those cost a page fault per page at every such call. Call it
// before any thread starts.
void keep_freed_heap_mapped() noexcept;

}  // namespace halvane
