/*
 * Turns PEM text into an in-memory root store and a chain engine bound to it, then judges server
 * certificates against that pair. The constructor is private and a failed load returns an error
 * text, so an object that callers hold has both handles. A check builds the chain with the engine,
 * matches an IP address host itself, lets the SSL policy judge the rest, and reads the chain's
 * trust flags last. The handles are not changed again until the destructor releases them.
 */
#include "platform/windows/trust_anchors.hpp"

#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/windows/windows_error.hpp"

namespace halvane {
namespace {

constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Lets unique_ptr release a chain context, which has its own free function and must not go through
// delete.
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const noexcept {
    ::CertFreeCertificateChain(chain);
  }
};

// The DER bytes of one base64 block.
std::expected<std::vector<BYTE>, std::string> decode_base64(std::string_view text) {
  // The first call has no output buffer and only reports the size needed; the second one decodes
  // into a buffer of that size.
  DWORD size = 0;
  if (::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                             nullptr, &size, nullptr, nullptr) == 0 ||
      size == 0) {
    return std::unexpected(std::string(kBuilderError));
  }
  std::vector<BYTE> der(size);
  if (::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                             der.data(), &size, nullptr, nullptr) == 0) {
    return std::unexpected(std::string(kBuilderError));
  }
  // The second call writes back the number of bytes it produced, so the vector is cut to exactly
  // the DER data.
  der.resize(size);
  return der;
}

// The address bytes of an IPv4 or IPv6 literal (brackets allowed), or
// nothing for a host name.
std::optional<std::vector<BYTE>> ip_literal(std::wstring host) {
  // Brackets come from the URL form of an IPv6 host: "[::1]" becomes "::1", which InetPtonW can
  // parse.
  if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') {
    host = host.substr(1, host.size() - 2);
  }
  IN_ADDR v4{};
  if (::InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v4);
    return std::vector<BYTE>(bytes, bytes + sizeof v4);
  }
  IN6_ADDR v6{};
  if (::InetPtonW(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v6);
    return std::vector<BYTE>(bytes, bytes + sizeof v6);
  }
  return std::nullopt;
}

// Whether the certificate's subject alternative names hold this address.
// Not every SSL policy compares an address with iPAddress names (Wine's does
// not), so for an address the name is checked here, and only here.
bool names_address(PCCERT_CONTEXT certificate, const std::vector<BYTE>& address) {
  const CERT_EXTENSION* extension =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                          certificate->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  // With CRYPT_DECODE_ALLOC_FLAG the system allocates the decoded list and stores its pointer
  // here, so it must go back through LocalFree. The loop stops through its condition rather than
  // by returning, so that the free below is always reached.
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                            extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                            &size) == 0) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    // The order matters: the entry is a union, so its kind is checked before IPAddress is read,
    // and the lengths must agree before std::equal reads address.size() bytes from the entry.
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == address.size() &&
            std::equal(address.begin(), address.end(), entry.IPAddress.pbData);
  }
  ::LocalFree(names);
  return found;
}

}  // namespace

TrustAnchors::~TrustAnchors() {
  // The engine goes before the store it was built on. Either handle may be null, because a load
  // that fails halfway destroys the object too.
  if (engine_ != nullptr) ::CertFreeCertificateChainEngine(engine_);
  if (roots_ != nullptr) ::CertCloseStore(roots_, 0);
}

std::expected<std::shared_ptr<TrustAnchors>, std::string> TrustAnchors::from_pem(
    std::string_view pem) {
  // make_shared cannot reach the private constructor. Holding the object from the start means that
  // each early return below releases what was opened so far.
  std::shared_ptr<TrustAnchors> anchors(new TrustAnchors());
  anchors->roots_ = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (anchors->roots_ == nullptr) return std::unexpected(std::string(kBuilderError));
  // For "-----BEGIN CERTIFICATE-----" found at 0, the label runs from 11 to 22 and the body starts
  // at 27.
  for (auto at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const auto label_start = at + kBegin.size();
    const auto label_end = pem.find(kDashes, label_start);
    if (label_end == std::string_view::npos) return std::unexpected(std::string(kBuilderError));
    const std::string_view label = pem.substr(label_start, label_end - label_start);
    // The closing line must carry the same label, so the END line of another kind of block does
    // not close this one.
    const std::string end_line = std::string(kEnd) + std::string(label) + std::string(kDashes);
    const auto body_start = label_end + kDashes.size();
    const auto body_end = pem.find(end_line, body_start);
    if (body_end == std::string_view::npos) return std::unexpected(std::string(kBuilderError));
    // Moves past the block before the label is looked at; otherwise skipping another kind of block
    // would find the same BEGIN forever.
    at = body_end + end_line.size();
    if (label != "CERTIFICATE") continue;
    auto der = decode_base64(pem.substr(body_start, body_end - body_start));
    if (!der) return std::unexpected(der.error());
    if (::CertAddEncodedCertificateToStore(anchors->roots_, X509_ASN_ENCODING, der->data(),
                                           static_cast<DWORD>(der->size()),
                                           CERT_STORE_ADD_REPLACE_EXISTING, nullptr) == 0) {
      return std::unexpected(std::string(kBuilderError));
    }
    // Counts blocks added, not distinct certificates: one that appears twice replaces itself in
    // the store but counts twice.
    ++anchors->count_;
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size of the structure as Windows 7 knew it, which has the exclusive
  // root: Wine accepts no larger one, and no later field is needed.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = anchors->roots_;
  if (::CertCreateCertificateChainEngine(&config, &anchors->engine_) == 0) {
    return std::unexpected(std::string(kBuilderError));
  }
  return anchors;
}

std::expected<void, std::string> TrustAnchors::verify(PCCERT_CONTEXT server,
                                                      const std::wstring& host) const {
  // The chain must be good for server authentication; with a single usage listed, the AND match
  // asks for exactly that one.
  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  // Success here only means that a chain was built. Its faults are recorded in TrustStatus and do
  // not make the call fail.
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  // The server's intermediates come in through its certificate's own store.
  if (::CertGetCertificateChain(engine_, server, nullptr, server->hCertStore, &para, 0, nullptr,
                                &raw) == 0) {
    return std::unexpected(windows_error_text(::GetLastError()));
  }
  // Owned at once, so that every return below frees the chain.
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw);
  const auto address = ip_literal(host);
  // A mismatch is reported before the policy runs, so it hides any other fault of the same chain.
  if (address && !names_address(server, *address)) {
    return std::unexpected(windows_error_text(static_cast<DWORD>(CERT_E_CN_NO_MATCH)));
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  // An address was matched above; the policy checks every other fault.
  if (address) ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) ==
      0) {
    return std::unexpected(windows_error_text(::GetLastError()));
  }
  // A nonzero return above only says that the policy could be evaluated; the verdict itself is in
  // dwError.
  if (status.dwError != 0) return std::unexpected(windows_error_text(status.dwError));
  // The SSL policy names an untrusted root; a chain that ends at a root the
  // engine does not hold must fail here too, whatever the policy says.
  if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 ||
      (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    return std::unexpected(windows_error_text(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)));
  }
  return {};
}

}  // namespace halvane
