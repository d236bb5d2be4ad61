#pragma once
// Keys made and checked by the openssl command-line tool, as an oracle that
// shares no code with the program. Private keys pass through pipes only; the
// private temporary directory holds public keys and is removed with the tool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvane::test {

class OpensslTool {
 public:
  OpensslTool();
  ~OpensslTool();
  OpensslTool(const OpensslTool&) = delete;
  OpensslTool& operator=(const OpensslTool&) = delete;

  // `openssl ARGS` inside the directory with `input` on its stdin, output
  // discarded; true on status 0.
  [[nodiscard]] bool run(const std::string& args, const std::vector<std::uint8_t>& input) const;
  // The stdout of a shell pipeline of openssl commands run inside the
  // directory, or empty when any of them fails.
  [[nodiscard]] std::vector<std::uint8_t> output(const std::string& pipeline) const;
  // A new key from `openssl genpkey GENPKEY_ARGS`, as PKCS#8 DER (empty on
  // failure).
  [[nodiscard]] std::vector<std::uint8_t> pkcs8_der(const std::string& genpkey_args) const;
  // The uncompressed public point (65 bytes) of a PKCS#8 DER key as openssl
  // reads it, or empty when openssl refuses the key.
  [[nodiscard]] std::vector<std::uint8_t> public_point(const std::vector<std::uint8_t>& der) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace halvane::test
