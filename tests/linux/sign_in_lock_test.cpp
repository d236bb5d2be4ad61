/*
 * Checks the sign-in lock: that one holder keeps others out, that it passes on when its process
 * dies, which places are refused, and where the user's own lock file lives. The fixture gives each
 * test a private directory and a lock path inside it, and takes the lock through helpers inherited
 * from SignInLockTaker. The place tests change XDG_RUNTIME_DIR for the whole process and put it
 * back at the end.
 */
#include "platform/sign_in_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/user_runtime_directory.hpp"
#include "support/owned_fd.hpp"
#include "support/sign_in_lock_taker.hpp"

namespace halvane {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// A directory of the test's own, private as a runtime directory is.
class SignInLockTest : public ::testing::Test, protected test::SignInLockTaker {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sign-in-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Only the path is set here; the file itself appears when something first takes the lock or a
    // test puts something there.
    lock_path = dir_ / "sign-in.lock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SignInLockTest, OneHolderAtATimeAndAWaiterGetsItWhenLetGo) {
  test::expect_one_holder_at_a_time(*this);
}

// Another process holds the lock until it is killed; nothing it could do
// on the way out is needed for the lock to pass on.
TEST_F(SignInLockTest, AKilledHolderLetsGo) {
  auto ready = test::make_pipe();
  ASSERT_TRUE(ready) << ready.error();
  // Made before the fork, because building a string may allocate, which is not allowed in the
  // child.
  const std::string path = lock_path.string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The byte is sent only once the lock is held, so reading it proves that the parent's next
    // attempt meets a held lock. _exit leaves without running the exit handlers copied from the
    // parent.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready->write.get(), "x", 1) != 1) ::_exit(1);
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  // Killed and reaped however the test ends.
  struct Killer {
    pid_t pid;
    void kill() {
      // kill treats 0 and negative numbers as groups of processes, so they must not get through.
      // After the first call pid is -1, which makes the destructor's second call do nothing.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Killer() { kill(); }
  } holder{child};
  // With the parent's copy closed, a child that dies early leaves no writer, and the read below
  // returns 0 instead of waiting forever.
  ready->write.reset();
  char byte = 0;
  ASSERT_EQ(::read(ready->read.get(), &byte, 1), 1) << "the other process never took the lock";

  EXPECT_EQ(refusal(milliseconds(100)), SignInLockFailure::kBusy);
  // This also waits for the child to be gone, by which time the kernel has closed its descriptor
  // and dropped the lock.
  holder.kill();
  EXPECT_TRUE(take(milliseconds(10000)));
}

TEST_F(SignInLockTest, TheFileIsMadeEmptyAndPrivateAndNeverHoldsAnything) {
  ASSERT_TRUE(take(milliseconds(0)));
  // The second take finds the file already there, so anything the first had written would show in
  // the size below.
  ASSERT_TRUE(take(milliseconds(0)));
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(SignInLockTest, APlaceThatCannotHoldItIsUnusable) {
  struct Case {
    const char* label;
    // A plain function pointer takes only lambdas without captures, so the paths are passed in as
    // arguments.
    void (*prepare)(const fs::path& dir, const fs::path& lock);
    bool target_stays_missing;  // a link's target must not be made
  };
  const Case cases[] = {
      {"directory missing", [](const fs::path& dir, const fs::path&) { fs::remove_all(dir); },
       false},
      {"directory others may enter",
       [](const fs::path& dir, const fs::path&) {
         fs::permissions(dir, fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::add);
       },
       false},
      {"a link where the file goes",
       [](const fs::path& dir, const fs::path& lock) {
         fs::create_symlink(dir / "elsewhere", lock);
       },
       true},
      {"a directory where the file goes",
       [](const fs::path&, const fs::path& lock) { fs::create_directory(lock); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(dir_);
    // The umask and the previous case must not decide the mode: a directory open to others would
    // be refused by itself and hide the reason under test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    c.prepare(dir_, lock_path);
    // Unusable must be told apart from busy, as waiting longer would not help here.
    EXPECT_EQ(refusal(milliseconds(0)), SignInLockFailure::kUnusable);
    EXPECT_FALSE(hold_sign_in_lock(place(milliseconds(0))));
    if (c.target_stays_missing) {
      // Opening the link with O_CREAT would make its target. symlink_status does not follow links,
      // so anything at all under that name is noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "elsewhere")));
    }
    fs::remove_all(dir_);
  }
}

// Restores XDG_RUNTIME_DIR however the test ends.
class RuntimeDirectory {
 public:
  RuntimeDirectory() {
    // Copied, because a later setenv may invalidate the pointer. A variable that was not set stays
    // nullopt and is unset again, not left empty.
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
  }
  RuntimeDirectory(const RuntimeDirectory&) = delete;
  RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;
  ~RuntimeDirectory() { set(saved_); }
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UserSignInLockPlaceTest, LivesInTheRuntimeDirectoryOrNowhere) {
  // Has to be made before the first call to set, or it would save a value from the test.
  const RuntimeDirectory restore;
  struct Case {
    const char* label;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> place;
  };
  // Without the variable, the machine's own per-user directory decides.
  const auto per_user = user_runtime_directory(nullptr, kPerUserRuntimeRoot, ::geteuid());
  // A machine may have no such directory; the first three cases then expect no place at all.
  const auto per_user_place =
      per_user ? std::optional<std::string>(*per_user + "/halvane-mcp-sign-in.lock") : std::nullopt;
  // An empty or relative value counts as unset. Trailing slashes are dropped before the name is
  // added, and the root still gives a single slash.
  const Case cases[] = {
      {"unset", std::nullopt, per_user_place},
      {"empty", "", per_user_place},
      {"relative", "run/user/1000", per_user_place},
      {"absolute", "/run/user/1000", "/run/user/1000/halvane-mcp-sign-in.lock"},
      {"trailing slashes", "/run/user/1000//", "/run/user/1000/halvane-mcp-sign-in.lock"},
      {"the root", "/", "/halvane-mcp-sign-in.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuntimeDirectory::set(c.runtime_dir);
    test::expect_user_place(c.place);
  }
  // Without a place there is nothing to lock, and the call must report failure.
  EXPECT_FALSE(hold_sign_in_lock(std::nullopt));
}

}  // namespace
}  // namespace halvane
