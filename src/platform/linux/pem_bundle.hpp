#pragma once
// Reading a trust bundle's PEM text with OpenSSL before libcurl sees it, so
// that a broken certificate is reported when the client is built, not as a
// TLS failure on the first request.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace halvane {

struct PemCertificates {
  // Every CERTIFICATE block of the bundle, re-encoded by OpenSSL as PEM; other
  // blocks (keys, CRLs, ...) are left out.
  std::string pem;
  std::size_t count = 0;
};

// Fails with "builder error" when a CERTIFICATE block is not a valid X.509
// certificate or cannot be a trust anchor, or when a PEM block is malformed.
// A bundle without any CERTIFICATE block succeeds with count 0.
[[nodiscard]] std::expected<PemCertificates, std::string> read_pem_certificates(
    std::string_view bundle);

}  // namespace halvane
