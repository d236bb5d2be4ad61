#include "platform/sign_in_lock.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/sign_in_lock_taker.hpp"

namespace halvane {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// A folder of the test's own in the temporary folder; the lock's own folder
// below it is left for acquire to make.
class SignInLockTest : public ::testing::Test, protected test::SignInLockTaker {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sign-in-lock-" + std::to_string(::GetCurrentProcessId()) +
                                        "-" + std::to_string(::GetTickCount64()));
    // create_directory returns false for a folder that already exists, so a test never starts on
    // leftovers.
    ASSERT_TRUE(fs::create_directory(dir_));
    lock_path = dir_ / "halvane-mcp" / "sign-in.lock";
  }
  void TearDown() override {
    // With an error code remove_all reports a failed delete instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

TEST_F(SignInLockTest, OneHolderAtATimeAndAWaiterGetsItWhenLetGo) {
  test::expect_one_holder_at_a_time(*this);
}

TEST_F(SignInLockTest, TheFileStaysEmpty) {
  ASSERT_TRUE(take(milliseconds(0)));
  ASSERT_TRUE(take(milliseconds(0)));
  ASSERT_TRUE(fs::is_regular_file(lock_path));
  EXPECT_EQ(fs::file_size(lock_path), 0u);
}

TEST_F(SignInLockTest, APlaceThatCannotHoldItIsUnusable) {
  struct Case {
    const char* label;
    fs::path name;
    // Sets up the obstacle for one case. The lambdas capture nothing, so they convert to a plain
    // function pointer.
    void (*prepare)(const fs::path& lock);
  };
  // The first row shows that acquire does not build a whole path: with "missing" absent, the
  // lock's folder cannot be made either.
  const Case cases[] = {
      {"its folder's parent missing", dir_ / "missing" / "halvane-mcp" / "sign-in.lock",
       [](const fs::path&) {}},
      {"a folder where the file goes", lock_path,
       [](const fs::path& lock) { fs::create_directories(lock); }},
      {"a file where its folder goes", lock_path,
       [](const fs::path& lock) { std::ofstream(lock.parent_path()) << "x"; }},
      {"not a full path", "sign-in.lock", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare(c.name);
    const SignInLockPlace where{.name = c.name.string(), .bound = milliseconds(0)};
    auto lock = SignInLock::acquire(where);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), SignInLockFailure::kUnusable);
    EXPECT_FALSE(hold_sign_in_lock(where));
    // Clears the folder, or the file in its place, for the next case. Without this the folder left
    // by the second case would keep the third from creating a file of that name.
    fs::remove_all(lock_path.parent_path());
  }
}

// Restores LOCALAPPDATA however the test ends.
class LocalAppData {
 public:
  LocalAppData() {
    wchar_t value[MAX_PATH + 1] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH + 1);
    // On success the length leaves out the terminator, so it is at most MAX_PATH; 0 means unset or
    // empty, and a larger number is the buffer size needed.
    if (length > 0 && length <= MAX_PATH) saved_ = std::wstring(value, length);
  }
  // A copy would restore the variable a second time, when it is destroyed.
  LocalAppData(const LocalAppData&) = delete;
  LocalAppData& operator=(const LocalAppData&) = delete;
  ~LocalAppData() { set(saved_); }
  // No value becomes a null pointer, which deletes the variable instead of setting it to empty
  // text.
  static void set(const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", value ? value->c_str() : nullptr);
  }

 private:
  std::optional<std::wstring> saved_;
};

TEST(UserSignInLockPlaceTest, LivesInTheLocalAppDataFolderOrNowhere) {
  const LocalAppData restore;
  struct Case {
    const char* label;
    std::optional<std::wstring> local_app_data;
    std::optional<std::string> place;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"relative", L"AppData\\Local", std::nullopt},
      {"drive relative", L"C:AppData", std::nullopt},
      {"full", L"C:\\Users\\me\\AppData\\Local",
       "C:\\Users\\me\\AppData\\Local\\halvane-mcp\\sign-in.lock"},
      {"trailing separators", L"C:\\Users\\me\\AppData\\Local\\\\",
       "C:\\Users\\me\\AppData\\Local\\halvane-mcp\\sign-in.lock"},
      {"a drive's root", L"D:\\", "D:\\halvane-mcp\\sign-in.lock"},
      {"a share", L"\\\\server\\me", "\\\\server\\me\\halvane-mcp\\sign-in.lock"},
      {"not ASCII", L"C:\\Users\\J\u00f6rg", "C:\\Users\\J\xc3\xb6rg\\halvane-mcp\\sign-in.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalAppData::set(c.local_app_data);
    test::expect_user_place(c.place);
  }
}

// The program's own place works in a fresh profile, where its folder is
// not there yet.
TEST(UserSignInLockPlaceTest, TheUsersOwnPlaceCanBeHeld) {
  const auto place = user_sign_in_lock_place();
  ASSERT_TRUE(place) << "no local app data folder";
  auto lock = SignInLock::acquire(SignInLockPlace{.name = place->name, .bound = milliseconds(0)});
  ASSERT_TRUE(lock);
  // The first lock is still alive here, so this shows that a second acquire is kept out even
  // within one process, and that a zero bound ends in kBusy.
  auto again = SignInLock::acquire(SignInLockPlace{.name = place->name, .bound = milliseconds(0)});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SignInLockFailure::kBusy);
}

}  // namespace
}  // namespace halvane
