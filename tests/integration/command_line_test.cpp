/*
 * Runs the built program once for each row of a table and compares standard output, standard error
 * and exit status exactly. The rows cover the choice of command, the faults in its options, and
 * the order in which faults are found when a command line has several. Certificate files for the
 * rows come from a scratch directory that lives as long as the test. The rows share one credential
 * store, and the logout and doctor rows that reach it expect nobody to be signed in, so no row may
 * leave a sign-in behind.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/test_keyring.hpp"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// Written out again here rather than taken from the header, so a slip in the
// program's copy shows.
const std::string kUsage =
    "usage:\n"
    "  halvane-mcp login  --signin URL --key PUBLISHABLE_KEY [--signin-cert FILE]\n"
    "  halvane-mcp login  --device --issuer URL --client NAME [--issuer-cert FILE]\n"
    "  halvane-mcp logout [--signin-cert FILE] [--issuer-cert FILE]\n"
    "  halvane-mcp serve  --seat URL --issuer URL [--seat-cert FILE] [--issuer-cert FILE] "
    "[--signin-cert FILE]\n"
    "  halvane-mcp doctor --seat URL --issuer URL [--seat-cert FILE] [--issuer-cert FILE] "
    "[--signin-cert FILE]\n"
    "\n"
    "login   sign in (email and password are asked for on the terminal) and keep\n"
    "        the refresh token in the system's credential store; with --device,\n"
    "        no password: a link and a code for the agent's person to confirm\n"
    "logout  remove it\n"
    "serve   an MCP server on standard input and output, forwarding to the seat\n"
    "doctor  check the sign-in, the token exchange and the seat, step by step\n";

// A fresh directory for one test, removed with everything in it when the object goes out of scope;
// it must outlive each child that reads a file from it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and the
    // real name is known only after the call.
    std::string pattern = (fs::temp_directory_path() / "halvane-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code keeps remove_all from throwing on a file system error, since
    // an exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] std::string file(const std::string& name, const std::string& bytes) const {
    std::string path = (path_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so a child started
    // later sees all the bytes. Binary mode writes them unchanged, which the invalid UTF-8 below
    // relies on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Only forms the name and creates nothing, which is how a missing file is had. An empty name
  // gives the directory itself with a trailing slash.
  [[nodiscard]] std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// One run of the program. `args` leaves out the program's own name, and `label` is what a failure
// shows. In the table, status 2 goes with the usage text on standard error, 1 with a command that
// was recognised but failed, and 0 with success, where asked-for usage goes to standard output.
struct Case {
  std::string label;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// The full standard error of a failed command: one line with the program's prefix, so any extra
// output makes the comparison fail.
std::string failed(const std::string& message) {
  return "halvane-mcp: " + message + "\n";
}

TEST(CommandLineTest, ChoosesTheCommandAndChecksItsOptionsThroughTheBinary) {
  // logout and doctor below use the system's credential store.
  if (!test::in_test_keyring()) GTEST_SKIP() << "runs only inside tests/peers/with-keyring.sh";
  const std::string binary = test::program_path();
  ScratchDir dir;
  // Valid UTF-8, yet no real certificate. The rows that use it expect a later complaint, such as
  // the missing --seat, which shows that the file was read as text and its content not yet judged.
  const std::string good = dir.file("good.pem", "-----BEGIN CERTIFICATE-----\nnot checked yet é\n");
  // The byte E9 opens a three-byte sequence in UTF-8, and the newline after it cannot continue
  // one, so the file is not valid UTF-8.
  const std::string latin1 = dir.file("latin1.pem", "caf\xE9\n");
  const std::string missing = dir.path("missing.pem");
  const std::string no_file = ": No such file or directory (os error 2)";
  const std::string not_utf8 = ": stream did not contain valid UTF-8";
  const std::string version = "halvane-mcp 0.1.0\n";

  // Rows with two faults pin down which is told. Options are read from the left first: in `serve
  // --seat a --seat` the second --seat is refused as a repeat before its missing value matters,
  // and in `serve --seat --issuer` the word --issuer becomes the value of --seat, leaving the
  // issuer missing. login then asks for its required options before reading a certificate, while
  // serve reads certificates before asking for addresses. Certificates are read in a fixed order,
  // whatever their order on the command line: logout given --signin-cert first still complains
  // about --issuer-cert.
  const std::vector<Case> cases = {
      {"no arguments", {}, "", kUsage, 2},
      {"command words are case-sensitive", {"Serve"}, "", kUsage, 2},
      {"unknown first argument", {"--seat", "x"}, "", kUsage, 2},
      {"-V ignores the rest", {"-V", "serve", "--bogus"}, version, "", 0},
      {"--version before a command", {"--version", "serve"}, version, "", 0},
      {"-h", {"-h"}, kUsage, "", 0},
      {"help ignores the rest", {"help", "--nope"}, kUsage, "", 0},
      {"--help", {"--help"}, kUsage, "", 0},
      {"unknown option", {"serve", "--bogus", "x"}, "", failed("--bogus: not an option here"), 1},
      {"name=value is no option",
       {"serve", "--seat=https://s"},
       "",
       failed("--seat=https://s: not an option here"),
       1},
      {"stray word", {"logout", "stray"}, "", failed("stray: not an option here"), 1},
      {"given twice, before any file is read",
       {"serve", "--seat-cert", missing, "--seat", "a", "--seat", "b"},
       "",
       failed("--seat: given twice"),
       1},
      {"given twice wins over needs a value",
       {"serve", "--seat", "a", "--seat"},
       "",
       failed("--seat: given twice"),
       1},
      {"needs a value", {"serve", "--seat"}, "", failed("--seat: needs a value"), 1},
      {"only the first fault from the left",
       {"serve", "--nope", "x", "--seat"},
       "",
       failed("--nope: not an option here"),
       1},
      {"a value may look like an option",
       {"serve", "--seat", "--issuer"},
       "",
       failed("--issuer is required (it comes by itself only after `halvane-mcp login --device`)"),
       1},
      {"an option-like value is not a name",
       {"serve", "--seat", "--issuer", "--issuer", "i"},
       "",
       failed("--seat --issuer: expected an https address"),
       1},
      {"--device only right after login",
       {"login", "--signin", "a", "--device"},
       "",
       failed("--device: not an option here"),
       1},
      {"--device once",
       {"login", "--device", "--device"},
       "",
       failed("--device: not an option here"),
       1},
      {"--device compares exactly",
       {"login", "--Device"},
       "",
       failed("--Device: not an option here"),
       1},
      {"device login needs --issuer first",
       {"login", "--device"},
       "",
       failed("--issuer is required"),
       1},
      {"device login needs --client",
       {"login", "--device", "--issuer", "https://i"},
       "",
       failed("--client is required"),
       1},
      {"login needs --signin first", {"login"}, "", failed("--signin is required"), 1},
      {"login with only --key", {"login", "--key", "k"}, "", failed("--signin is required"), 1},
      {"login needs --key", {"login", "--signin", "https://s"}, "", failed("--key is required"), 1},
      {"required options come before the certificate file",
       {"login", "--signin-cert", missing, "--key", "k"},
       "",
       failed("--signin is required"),
       1},
      {"empty values count as given for login",
       {"login", "--signin", "", "--key", ""},
       "",
       failed("login reads the email address and password from a terminal, and this is not one"),
       1},
      {"login reads --signin-cert",
       {"login", "--signin", "s", "--key", "k", "--signin-cert", missing},
       "",
       failed("--signin-cert " + missing + no_file),
       1},
      {"device login reads --issuer-cert",
       {"login", "--device", "--issuer-cert", latin1, "--issuer", "i", "--client", "c"},
       "",
       failed("--issuer-cert " + latin1 + not_utf8),
       1},
      {"device login with its options",
       {"login", "--device", "--issuer", "http://i//", "--client", "c", "--issuer-cert", good},
       "",
       failed("--issuer http://i: expected an https address"),
       1},
      {"logout alone is valid", {"logout"}, "", "Nobody was signed in.\n", 0},
      {"logout reads --issuer-cert before --signin-cert",
       {"logout", "--signin-cert", missing, "--issuer-cert", latin1},
       "",
       failed("--issuer-cert " + latin1 + not_utf8),
       1},
      {"serve with a missing --seat-cert",
       {"serve", "--seat", "https://s", "--issuer", "https://i", "--seat-cert", missing},
       "",
       failed("--seat-cert " + missing + no_file),
       1},
      {"a non-UTF-8 certificate comes before the missing addresses",
       {"serve", "--seat-cert", latin1},
       "",
       failed("--seat-cert " + latin1 + not_utf8),
       1},
      {"doctor reads --seat-cert before --signin-cert",
       {"doctor", "--signin-cert", latin1, "--seat-cert", missing},
       "",
       failed("--seat-cert " + missing + no_file),
       1},
      {"serve reads --issuer-cert before --signin-cert",
       {"serve", "--signin-cert", missing, "--issuer-cert", dir.path("")},
       "",
       failed("--issuer-cert " + dir.path("") + ": Is a directory (os error 21)"),
       1},
      {"serve with good files",
       {"serve", "--seat-cert", good, "--issuer-cert", good},
       "",
       failed("--seat is required (it comes by itself only after `halvane-mcp login --device`)"),
       1},
      {"doctor with its options",
       {"doctor", "--seat", "https://s", "--issuer", "https://i", "--signin-cert", good},
       "1. A saved sign-in, in the Secret Service keyring\n"
       "   FAILED: nobody is signed in. Run `halvane-mcp login --signin URL --key KEY`.\n",
       "",
       1},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message; the checks below don't stop the test, so the
    // remaining rows still run.
    SCOPED_TRACE(c.label);
    test::ChildOptions options;
    options.argv = {binary};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    // The null device is not a terminal, so the login row with empty values ends with the terminal
    // complaint instead of waiting for somebody to type.
    options.input = test::ChildOptions::Input::kDevNull;
    const test::ChildResult result = test::run_process(options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_code, c.status);
  }
}

}  // namespace
}  // namespace halvane
