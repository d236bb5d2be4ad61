#include "platform/linux/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/saved_sign_in.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/test_keyring.hpp"

namespace halvane {
namespace {

using test::ChildOptions;
using test::ChildResult;
using test::in_test_keyring;
using test::run_process;

// secret-tool ACTION [OPTION] with the item's two attributes.
ChildOptions secret_tool(std::string action, std::string option = {}) {
  ChildOptions options;
  options.argv = {"secret-tool", std::move(action)};
  if (!option.empty()) options.argv.push_back(std::move(option));
  options.argv.insert(options.argv.end(), {"service", "halvane-mcp", "user", "sign-in"});
  options.input = ChildOptions::Input::kDevNull;
  return options;
}

std::string lookup() {
  return run_process(secret_tool("lookup")).out;
}

// Both streams, as the tool splits its listing between them.
std::string search() {
  const ChildResult result = run_process(secret_tool("search", "--all"));
  return result.out + result.err;
}

void secret_tool_store(std::string_view secret) {
  ChildOptions options = secret_tool("store", "--label=x");
  options.input = ChildOptions::Input::kPipe;
  const ChildResult result = run_process(std::move(options), secret);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

std::size_t item_count() {
  const std::string listing = search();
  std::size_t count = 0;
  for (std::size_t at = listing.find("label = "); at != std::string::npos;
       at = listing.find("label = ", at + 1)) {
    ++count;
  }
  return count;
}

std::string read_text(SecretServiceStore& store) {
  auto text = store.read();
  if (!text) return "failure: " + text.error();
  if (!*text) return "none";
  return std::string((*text)->view());
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_keyring()) GTEST_SKIP() << "runs only inside tests/peers/with-keyring.sh";
    ASSERT_TRUE(store_.remove().has_value());
  }
  void TearDown() override {
    if (in_test_keyring()) {
      EXPECT_TRUE(store_.remove().has_value());
    }
  }

  SecretServiceStore store_;
};

TEST_F(SecretServiceStoreTest, WritesReadsReplacesAndRemoves) {
  EXPECT_EQ(store_.name(), "the Secret Service keyring");
  EXPECT_EQ(read_text(store_), "none");

  const PasswordSignIn password{"https://signin.test", "pk", SecretString(std::string_view("r1"))};
  const SecretString password_text = SavedSignIn{password}.to_json();
  ASSERT_TRUE(store_.write(password_text.view()).has_value());
  ASSERT_TRUE(store_.write(password_text.view()).has_value());
  EXPECT_EQ(read_text(store_), password_text.view());
  EXPECT_EQ(lookup(), password_text.view());
  EXPECT_EQ(item_count(), 1u);

  const DeviceSignIn device{"https://issuer.test",
                            "agent",
                            "https://seat.test",
                            SecretString(std::string_view("r2")),
                            SecretBytes(std::vector<std::uint8_t>(138, 7)),
                            ""};
  const SecretString device_text = SavedSignIn{device}.to_json();
  ASSERT_TRUE(store_.write(device_text.view()).has_value());
  EXPECT_EQ(read_text(store_), device_text.view());
  EXPECT_EQ(item_count(), 1u);

  auto removed = store_.remove();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_text(store_), "none");
  removed = store_.remove();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(*removed);
}

TEST_F(SecretServiceStoreTest, SharesTheItemWithSecretTool) {
  const std::string by_tool = R"({"key":"k","refresh_token":"caf\u00e9 ü","signin":"s"})";
  secret_tool_store(by_tool);
  EXPECT_EQ(read_text(store_), by_tool);

  // Our write replaces the tool's item rather than adding a second one.
  ASSERT_TRUE(store_.write("{\"ours\":\"é\"}").has_value());
  EXPECT_EQ(lookup(), "{\"ours\":\"é\"}");
  EXPECT_EQ(item_count(), 1u);
  EXPECT_NE(search().find("label = halvane-mcp sign-in"), std::string::npos);
}

TEST_F(SecretServiceStoreTest, SecretThatIsNotUtf8IsAFailure) {
  secret_tool_store("{\"key\":\"\xff\xfe\"}");
  EXPECT_EQ(read_text(store_),
            "failure: " + store_failure_message("the saved secret is not UTF-8 text"));
}

// The scenarios below need a process of their own: one without any D-Bus
// session, one whose keyring gets locked (a lock cannot be undone without a
// prompt, so it must not happen in the keyring the other tests share). The
// parent re-runs this binary with the scenario's name in HALVANE_STORE_CHILD.

// Runs this test binary again with only `scenario`, inside a keyring of its
// own when asked; `env` changes its environment.
ChildResult run_child(const std::string& scenario, bool own_keyring,
                      std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  ChildOptions options;
  if (own_keyring) options.argv.push_back(test::source_dir() + "/tests/peers/with-keyring.sh");
  options.argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  options.argv.push_back("--gtest_filter=SecretServiceStoreChild." + scenario);
  options.env = std::move(env);
  options.env.emplace_back("HALVANE_STORE_CHILD", scenario);
  // Without it the wrapper starts a session of its own.
  options.env.emplace_back("HALVANE_IN_KEYRING", std::nullopt);
  options.input = ChildOptions::Input::kDevNull;
  return run_process(std::move(options));
}

void expect_child_passed(const ChildResult& run) {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out << run.err;
}

bool is_child(std::string_view scenario) {
  const char* child = std::getenv("HALVANE_STORE_CHILD");
  return child != nullptr && std::string_view(child) == scenario;
}

TEST(SecretServiceStoreChild, WithoutSession) {
  if (!is_child("WithoutSession"))
    GTEST_SKIP() << "run by SecretServiceStoreProcessTest.WithoutSession";
  SecretServiceStore store;
  const std::string prefix = "the system's credential store is not available (Could not connect";
  auto read = store.read();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with(prefix)) << read.error();
  // The first failure sticks: later operations report the same reason.
  auto written = store.write("{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), read.error());
  auto removed = store.remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), read.error());
}

TEST(SecretServiceStoreChild, LockedKeyring) {
  if (!is_child("LockedKeyring"))
    GTEST_SKIP() << "run by SecretServiceStoreProcessTest.LockedKeyring";
  SecretServiceStore store;
  ASSERT_TRUE(store.write("{}").has_value());
  const ChildResult locking = run_process(
      {.argv = {"dbus-send", "--session", "--dest=org.freedesktop.secrets", "--print-reply",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                "array:objpath:/org/freedesktop/secrets/collection/login"},
       .input = ChildOptions::Input::kDevNull});
  ASSERT_EQ(locking.exit_code, 0) << locking.err;
  // Nobody can answer the unlock prompt here: a locked item must not read as
  // "nothing saved" nor be reported as already gone.
  const std::string locked = store_failure_message("the keyring that holds the sign-in is locked");
  EXPECT_EQ(read_text(store), "failure: " + locked);
  auto removed = store.remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), locked);
  auto written = store.write("{\"new\":1}");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("the system's credential store is not available ("));
}

TEST(SecretServiceStoreProcessTest, WithoutSession) {
  expect_child_passed(run_child("WithoutSession", false,
                                {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}));
}

TEST(SecretServiceStoreProcessTest, LockedKeyring) {
  expect_child_passed(run_child("LockedKeyring", true, {}));
}

}  // namespace
}  // namespace halvane
