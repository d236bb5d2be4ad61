/*
 * Runs the openssl command line in a temporary directory and passes keys to and from it as files
 * there. Key creation and point extraction each clear their old output, run openssl, then read the
 * new file back. Without a directory, run reports failure.
 */
#include "support/openssl_tool.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace halvane::testing {

OpensslTool::OpensslTool() {
  std::string templ = (std::filesystem::temp_directory_path() / "halvane-openssl-XXXXXX").string();
  // mkdtemp fills in the X characters in place; on failure dir_ stays empty.
  if (mkdtemp(templ.data()) != nullptr) dir_ = templ;
}

OpensslTool::~OpensslTool() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool OpensslTool::run(const std::string& args) const {
  if (dir_.empty()) return false;
  // Input comes from /dev/null, so openssl finds end of input there instead of waiting for someone
  // to type.
  const std::string command =
      "cd '" + dir_.string() + "' && openssl " + args + " >/dev/null 2>&1 </dev/null";
  return std::system(command.c_str()) == 0;
}

std::vector<std::uint8_t> OpensslTool::pkcs8_der(const std::string& genpkey_args) const {
  std::error_code ignored;
  std::filesystem::remove(dir_ / "made.der", ignored);
  if (!run("genpkey " + genpkey_args + " -out made.pem") ||
      !run("pkcs8 -topk8 -nocrypt -in made.pem -outform DER -out made.der")) {
    return {};
  }
  return read("made.der");
}

std::vector<std::uint8_t> OpensslTool::public_point(const std::vector<std::uint8_t>& der) const {
  write("key.der", der);
  std::error_code ignored;
  std::filesystem::remove(dir_ / "pub.der", ignored);
  if (!run("pkey -inform DER -in key.der -pubout -outform DER -out pub.der")) return {};
  // A P-256 SubjectPublicKeyInfo ends with the BIT STRING's 65-byte point.
  const auto spki = read("pub.der");
  // The point is 1 + 32 + 32 = 65 bytes; a shorter file would put end() - 65 before the start.
  if (spki.size() < 65) return {};
  return {spki.end() - 65, spki.end()};
}

std::vector<std::uint8_t> OpensslTool::read(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void OpensslTool::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace halvane::testing
