/*
 * Forks a child that calls harden_process, reads back the dumpable flag, the core limits and the
 * environment, and hands the result to the parent as bits in its exit status.
 */
#include "platform/process_hardening.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace halvane {
namespace {

// In a child process, so the test runner itself stays as it was.
TEST(ProcessHardeningTest, NoCoreNoDumpNoKeyLog) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("SSLKEYLOGFILE", "/tmp/keys", 1);
    // Failures add up: status 10 means still dumpable (2) and the key log variable still set (8).
    int failed = 0;
    if (!harden_process()) failed |= 1;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= 2;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
      failed |= 4;
    }
    if (std::getenv("SSLKEYLOGFILE") != nullptr) failed |= 8;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 call failed, 2 dumpable, 4 core limit, 8 key log";
}

}  // namespace
}  // namespace halvane
