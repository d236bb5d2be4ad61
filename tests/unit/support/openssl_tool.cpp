#include "support/openssl_tool.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace halvane::testing {
namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

OpensslTool::OpensslTool() {
  std::string templ = (std::filesystem::temp_directory_path() / "halvane-openssl-XXXXXX").string();
  if (mkdtemp(templ.data()) != nullptr) dir_ = templ;
}

OpensslTool::~OpensslTool() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool OpensslTool::run(const std::string& args, const std::vector<std::uint8_t>& input) const {
  if (dir_.empty()) return false;
  const std::string command = "cd " + dir_.string() + " && openssl " + args + " >/dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = std::fwrite(input.data(), 1, input.size(), pipe) == input.size();
  return pclose(pipe) == 0 && written;
}

std::vector<std::uint8_t> OpensslTool::output(const std::string& pipeline) const {
  if (dir_.empty()) return {};
  // The directory comes from mkdtemp and the pipelines from the tests, so
  // neither holds a double quote.
  const std::string command = "bash -o pipefail -c \"cd " + dir_.string() + " && { " + pipeline +
                              "; } 2>/dev/null </dev/null\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    out.insert(out.end(), buf, buf + n);
  return pclose(pipe) == 0 ? out : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> OpensslTool::pkcs8_der(const std::string& genpkey_args) const {
  return output("openssl genpkey " + genpkey_args +
                " | openssl pkcs8 -topk8 -nocrypt -outform DER");
}

std::vector<std::uint8_t> OpensslTool::public_point(const std::vector<std::uint8_t>& der) const {
  std::error_code ignored;
  std::filesystem::remove(dir_ / "pub.der", ignored);
  if (!run("pkey -inform DER -pubout -outform DER -out pub.der", der)) return {};
  // A P-256 SubjectPublicKeyInfo ends with the BIT STRING's 65-byte point.
  const auto spki = read_file(dir_ / "pub.der");
  if (spki.size() < 65) return {};
  return {spki.end() - 65, spki.end()};
}

}  // namespace halvane::testing
