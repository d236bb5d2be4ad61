/*
 * Exercises the Secret Service store against a real keyring and cross-checks it with the
 * secret-tool command, so that both see the same single item. The fixture's tests share one
 * keyring and clear the item before and after each test. Scenarios that need another environment
 * come in pairs: a process test starts this binary again with a filter and a variable naming the
 * scenario, and the matching child test, skipped in a normal run, does the work. The parent then
 * judges the exit status and the captured output.
 */
#include "platform/secret_service_store.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/saved_sign_in.hpp"

// POSIX leaves this declaration to the program; run_child copies the inherited environment from
// it.
extern char** environ;

namespace halvane {
namespace {

// These tests talk to a real Secret Service. Outside the throw-away keyring of
// tests/peers/with-keyring.sh they would read and delete a person's saved
// sign-in, so they refuse to run there.
bool in_test_keyring() {
  const char* flag = std::getenv("HALVANE_IN_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

constexpr const char* kLookup = "secret-tool lookup service halvane-mcp user sign-in";
// With --all, a second item under the same attributes would be listed too, which item_count relies
// on.
constexpr const char* kSearch = "secret-tool search --all service halvane-mcp user sign-in 2>&1";

// Returns what the command printed; one that cannot be started gives an empty string, and the exit
// status is not looked at.
std::string command_output(const char* command) {
  std::string out;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The secret goes in through the tool's standard input with no newline added, so the stored bytes
// are exactly the argument's. pclose ends that input and waits, so the item is in place on return.
void secret_tool_store(std::string_view secret) {
  FILE* pipe = popen("secret-tool store --label=x service halvane-mcp user sign-in", "w");
  ASSERT_NE(pipe, nullptr);
  std::fwrite(secret.data(), 1, secret.size(), pipe);
  ASSERT_EQ(pclose(pipe), 0);
}

// Counts "label = " in the listing, one per item as long as no stored secret contains that text.
std::size_t item_count() {
  const std::string listing = command_output(kSearch);
  std::size_t count = 0;
  for (std::size_t at = listing.find("label = "); at != std::string::npos;
       at = listing.find("label = ", at + 1)) {
    ++count;
  }
  return count;
}

// Folds the three outcomes of a read into one string, so a single comparison tells a failure from
// an empty store and from a saved text.
std::string read_text(SecretServiceStore& store) {
  auto text = store.read();
  if (!text) return "failure: " + text.error();
  if (!*text) return "none";
  return std::string((*text)->view());
}

class SecretServiceStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_keyring()) GTEST_SKIP() << "runs only inside tests/peers/with-keyring.sh";
    // Removing from an empty store succeeds with the value false, so only has_value is checked.
    ASSERT_TRUE(store_.remove().has_value());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has skipped; without this guard a skipped run
    // would still delete a person's saved sign-in.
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
  // The same write twice: the item count of 1 below shows that the second replaced the first.
  ASSERT_TRUE(store_.write(password_text.view()).has_value());
  EXPECT_EQ(read_text(store_), password_text.view());
  EXPECT_EQ(command_output(kLookup), password_text.view());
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

  // The value tells whether an item was deleted: true the first time, false the second, and
  // neither is an error.
  auto removed = store_.remove();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_text(store_), "none");
  removed = store_.remove();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(*removed);
}

TEST_F(SecretServiceStoreTest, SharesTheItemWithSecretTool) {
  // Holds both a JSON escape and a raw non-ASCII letter, so a read that re-encoded the JSON
  // instead of returning the stored text would show.
  const std::string by_tool = R"({"key":"k","refresh_token":"caf\u00e9 ü","signin":"s"})";
  secret_tool_store(by_tool);
  EXPECT_EQ(read_text(store_), by_tool);

  // Our write replaces the tool's item rather than adding a second one.
  ASSERT_TRUE(store_.write("{\"ours\":\"é\"}").has_value());
  EXPECT_EQ(command_output(kLookup), "{\"ours\":\"é\"}");
  EXPECT_EQ(item_count(), 1u);
  // The tool stored its item under the label x, so finding this label shows that the write renewed
  // the label as well.
  EXPECT_NE(command_output(kSearch).find("label = halvane-mcp sign-in"), std::string::npos);
}

TEST_F(SecretServiceStoreTest, SecretThatIsNotUtf8IsAFailure) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  secret_tool_store("{\"key\":\"\xff\xfe\"}");
  EXPECT_EQ(read_text(store_),
            "failure: " + store_failure_message("the saved secret is not UTF-8 text"));
}

// The scenarios below need a process of their own: one without any D-Bus
// session, one whose keyring gets locked (a lock cannot be undone without a
// prompt, so it must not happen in the keyring the other tests share). The
// parent re-runs this binary with the scenario's name in HALVANE_STORE_CHILD.

struct ChildRun {
  // Stays -1 if no child was started; on Linux WIFEXITED is false for -1, so expect_child_passed
  // then fails.
  int status = -1;
  std::string output;
};

// The repository's keyring wrapper; found from this file's own path when the
// environment does not name the source tree.
std::string keyring_wrapper() {
  const char* source_dir = std::getenv("HALVANE_SOURCE_DIR");
  // From /src/tests/unit/x.cpp the three steps lead to /src/tests/unit, /src/tests and /src.
  const std::filesystem::path root =
      source_dir != nullptr
          ? std::filesystem::path(source_dir)
          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return (root / "tests/peers/with-keyring.sh").string();
}

ChildRun run_child(const std::string& scenario, bool own_keyring,
                   const std::vector<std::string>& extra_env) {
  // Resolved in this process, because /proc/self/exe opened by the wrapper would name the
  // wrapper's own program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args;
  if (own_keyring) args.push_back(keyring_wrapper());
  args.push_back(self);
  args.push_back("--gtest_filter=SecretServiceStoreChild." + scenario);

  std::vector<std::string> env = extra_env;
  env.push_back("HALVANE_STORE_CHILD=" + scenario);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // A fresh HALVANE_IN_KEYRING lets the wrapper start its own session.
    if (entry.starts_with("HALVANE_IN_KEYRING=") || entry.starts_with("HALVANE_STORE_CHILD="))
      continue;
    // A non-empty extra_env is taken to bring its own bus address, so the inherited one is left
    // out rather than passed twice.
    if (!extra_env.empty() && entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.emplace_back(entry);
  }
  // These point into the strings of args and env, so neither vector may change before the spawn.
  // Both arrays must end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int fds[2];
  ChildRun run;
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds this write end open, the read loop below would never see end of file.
  close(fds[1]);
  char buffer[4096];
  ssize_t n = 0;
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
  // would never exit.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    run.output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  if (spawned == 0) waitpid(pid, &run.status, 0);
  return run;
}

void expect_child_passed(const ChildRun& run) {
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << ": " << run.output;
  // Exit status 0 is not enough, since a skipped test also exits with 0 but is not counted as
  // passed.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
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
  // Something must be saved before the lock, or "none" would be a correct answer to the read
  // below.
  ASSERT_TRUE(store.write("{}").has_value());
  // --print-reply makes dbus-send wait for the answer, so the lock request has been handled before
  // the store is used again.
  ASSERT_EQ(std::system("dbus-send --session --dest=org.freedesktop.secrets --print-reply "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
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
  // The address names a socket that does not exist, so connecting fails even if the parent has a
  // working session.
  expect_child_passed(
      run_child("WithoutSession", false, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}));
}

TEST(SecretServiceStoreProcessTest, LockedKeyring) {
  expect_child_passed(run_child("LockedKeyring", true, {}));
}

}  // namespace
}  // namespace halvane
