/*
 * Checks how user_runtime_directory chooses between the variable's value and a per-user directory
 * under a given root. The fixture supplies a temporary root, so the tests do not depend on the
 * machine's own, and the per-user directory is named after the effective user id.
 */
#include "platform/linux/user_runtime_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvane {
namespace {

namespace fs = std::filesystem;

// A folder standing in for /run/user, holding what a case puts there.
class PerUserRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "run-user-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  [[nodiscard]] std::string mine() const { return (root_ / std::to_string(::geteuid())).string(); }
  void make_mine(mode_t mode) const {
    ASSERT_EQ(::mkdir(mine().c_str(), 0700), 0);
    // The umask can strip bits from the mode given to mkdir, so chmod sets the exact one.
    ASSERT_EQ(::chmod(mine().c_str(), mode), 0);
  }
  [[nodiscard]] std::optional<std::string> found(const char* xdg) const {
    return user_runtime_directory(xdg, root_.string(), ::geteuid());
  }

  fs::path root_;
};

TEST_F(PerUserRootTest, TheVariableWhenItNamesAPlaceElseThePrivatePerUserDirectory) {
  make_mine(0700);
  struct Case {
    const char* label;
    const char* xdg;
    std::optional<std::string> want;
  };
  // An absolute value is returned as it stands, even though nothing exists there. A relative or
  // empty one falls back to the private directory.
  const Case cases[] = {
      {"set", "/somewhere/else", "/somewhere/else"},
      {"unset", nullptr, mine()},
      {"empty", "", mine()},
      {"relative", "run/user/1000", mine()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(found(c.xdg), c.want);
  }
}

TEST_F(PerUserRootTest, APerUserDirectoryThatIsNotTheUsersAloneIsNotUsed) {
  EXPECT_EQ(found(nullptr), std::nullopt) << "missing";
  // Only 0700 will do: the first three let the group or others in, 01700 adds the sticky bit, and
  // 0500 denies the owner writing.
  for (const mode_t mode : {0750, 0705, 0701, 01700, 0500}) {
    SCOPED_TRACE(mode);
    make_mine(mode);
    EXPECT_EQ(found(nullptr), std::nullopt);
    // Must go before the next round, whose mkdir would fail on an existing directory.
    ASSERT_EQ(::rmdir(mine().c_str()), 0);
  }
  // A link to a private directory is not one.
  const auto target = root_ / "target";
  // The target has the right mode and owner, so the link is the only reason left to refuse it.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  fs::create_directory_symlink(target, mine());
  EXPECT_EQ(found(nullptr), std::nullopt);
  fs::remove(mine());
  std::ofstream(mine()) << "";
  // With mode 0700 the file differs from a good directory only in its type.
  ASSERT_EQ(::chmod(mine().c_str(), 0700), 0);
  EXPECT_EQ(found(nullptr), std::nullopt) << "a file";
  fs::remove(mine());
  if (::geteuid() == 0) {
    // Only root can give the directory to someone else.
    make_mine(0700);
    ASSERT_EQ(::chown(mine().c_str(), 65534, 65534), 0);
    EXPECT_EQ(found(nullptr), std::nullopt) << "another user's";
  }
}

}  // namespace
}  // namespace halvane
