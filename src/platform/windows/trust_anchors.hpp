#pragma once
// A certificate file's certificates as the only trust anchors of a client:
// an exclusive root store and a chain engine that knows no other root, so a
// server whose chain ends anywhere else is refused even when the system's
// store would trust it.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvane {

class TrustAnchors {
 public:
  // Every CERTIFICATE block of `pem`; other blocks are left out. A block
  // that is not base64 or not an X.509 certificate, or an unclosed block,
  // fails with "builder error". A file without any certificate gives a
  // store that trusts nothing.
  [[nodiscard]] static std::expected<std::shared_ptr<TrustAnchors>, std::string> from_pem(
      std::string_view pem);

  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;
  ~TrustAnchors();

  [[nodiscard]] std::size_t count() const { return count_; }

  // Whether `server` (with the intermediates the server sent, in its store)
  // chains to one of the anchors and is valid for TLS server authentication
  // to `host`; the failure is the system's text for the first fault found.
  [[nodiscard]] std::expected<void, std::string> verify(PCCERT_CONTEXT server,
                                                        const std::wstring& host) const;

 private:
  TrustAnchors() = default;

  HCERTSTORE roots_ = nullptr;
  HCERTCHAINENGINE engine_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace halvane
