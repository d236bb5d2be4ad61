/*
 * Runs the openssl program through a shell inside a private temporary directory that lasts as long
 * as the object. One path feeds bytes to a single command and keeps only its status; the other
 * collects a pipeline's standard output, and the key helpers are built on these two. When the
 * directory could not be made, dir_ stays empty and every helper fails without starting a process.
 */
#include "support/openssl_tool.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "support/child_process.hpp"

namespace halvane::test {
namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

OpensslTool::OpensslTool() {
  std::string templ = (std::filesystem::temp_directory_path() / "halvane-openssl-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ is the real path only after success.
  if (mkdtemp(templ.data()) != nullptr) dir_ = templ;
}

OpensslTool::~OpensslTool() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool OpensslTool::run(const std::string& args, const std::vector<std::uint8_t>& input) const {
  if (dir_.empty()) return false;
  ChildOptions options;
  options.argv = {"sh", "-c", "openssl " + args};
  options.working_directory = dir_.string();
  const ChildResult result =
      run_process(std::move(options),
                  std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  return result.exit_code == 0;
}

std::vector<std::uint8_t> OpensslTool::output(const std::string& pipeline) const {
  if (dir_.empty()) return {};
  ChildOptions options;
  // Without pipefail the status would be that of the last command alone, hiding a failure earlier
  // in the pipe.
  options.argv = {"bash", "-o", "pipefail", "-c", pipeline};
  options.working_directory = dir_.string();
  options.input = ChildOptions::Input::kDevNull;
  const ChildResult result = run_process(std::move(options));
  if (result.exit_code != 0) return {};
  return {result.out.begin(), result.out.end()};
}

std::vector<std::uint8_t> OpensslTool::pkcs8_der(const std::string& genpkey_args) const {
  return output("openssl genpkey " + genpkey_args +
                " | openssl pkcs8 -topk8 -nocrypt -outform DER");
}

std::vector<std::uint8_t> OpensslTool::public_point(const std::vector<std::uint8_t>& der) const {
  std::error_code ignored;
  // A file left by an earlier call must not be taken for this key's.
  std::filesystem::remove(dir_ / "pub.der", ignored);
  if (!run("pkey -inform DER -pubout -outform DER -out pub.der", der)) return {};
  // A P-256 SubjectPublicKeyInfo ends with the BIT STRING's 65-byte point.
  const auto spki = read_file(dir_ / "pub.der");
  if (spki.size() < 65) return {};
  // A 91-byte encoding gives the bytes from offset 26 on.
  return {spki.end() - 65, spki.end()};
}

}  // namespace halvane::test
