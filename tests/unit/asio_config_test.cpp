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

// Asio runs its own threads on POSIX threads when a header of the thread
// library came before its config, and on Windows' threads otherwise. With
// mingw-w64's posix-thread libstdc++ many standard headers (<memory>,
// <mutex>, <chrono>) bring POSIX threads in, so files disagreed: one file's
// thread start paired with another's join, and a runtime's threads were
// never joined, or joined for ever. The build pins the choice everywhere.
TEST(AsioConfigTest, ThreadsDoNotDependOnIncludeOrder) {
#if !defined(ASIO_HAS_PTHREADS)
  ADD_FAILURE() << "a file without a thread header before Asio's config left POSIX threads off";
#endif
}

}  // namespace
}  // namespace halvane
