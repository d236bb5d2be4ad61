// Asio picks its aligned allocation (std::aligned_alloc and std::free, or
// operator new and delete) from macros of whichever standard header came
// before its own config. Files that include Asio first and files that do not
// would pair one's allocation with the other's release; the build pins the
// choice instead.
//
// A standard header first, as in most of the program's files.
#include <cstddef>
// clang-format off
#include <asio/detail/config.hpp>
// clang-format on
#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(AsioConfigTest, AlignedAllocationDoesNotDependOnIncludeOrder) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  ADD_FAILURE() << "a standard header before Asio's config turned on std::aligned_alloc";
#endif
}

}  // namespace
}  // namespace halvane
