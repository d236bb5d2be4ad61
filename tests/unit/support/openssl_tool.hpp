#pragma once
// Keys made and checked by the openssl command-line tool, as an oracle that
// shares no code with the program. Everything lives in a private temporary
// directory that is removed when the OpensslTool goes away.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvane::testing {

class OpensslTool {
 public:
  OpensslTool();
  ~OpensslTool();
  OpensslTool(const OpensslTool&) = delete;
  OpensslTool& operator=(const OpensslTool&) = delete;

  // `openssl ARGS` run inside the directory, output discarded; true on status 0.
  [[nodiscard]] bool run(const std::string& args) const;
  // A new key from `openssl genpkey GENPKEY_ARGS`, as PKCS#8 DER (empty on failure).
  [[nodiscard]] std::vector<std::uint8_t> pkcs8_der(const std::string& genpkey_args) const;
  // The uncompressed public point (65 bytes) of a PKCS#8 DER key as openssl
  // reads it, or empty when openssl refuses the key.
  [[nodiscard]] std::vector<std::uint8_t> public_point(const std::vector<std::uint8_t>& der) const;

  [[nodiscard]] std::vector<std::uint8_t> read(const std::string& name) const;
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace halvane::testing
