#pragma once
// How the program's client of each remote party is set: how long one request
// may take, how large an answer may grow, and which redirects a request with a
// body follows (the bodies sent to the issuer and the sign-in service hold
// credentials; a request without one follows any). Named once here, beside the parties'
// addresses (base/endpoints.hpp).
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "platform/https_client.hpp"
#include "platform/trust_bundle.hpp"

namespace halvane {

struct ClientSettings {
  std::chrono::seconds time_limit;
  std::size_t answer_cap;
  RedirectPolicy redirects;
};

// The issuer: its metadata, the token requests and the device sign-in.
inline constexpr ClientSettings kIssuerClient{std::chrono::seconds(20), mebibytes(1),
                                              RedirectPolicy::kSameOrigin};
// The issuer's revocation at `logout`, which its person waits for.
inline constexpr ClientSettings kRevocationClient{std::chrono::seconds(10), mebibytes(1),
                                                  RedirectPolicy::kSameOrigin};
inline constexpr ClientSettings kSignInClient{std::chrono::seconds(20), mebibytes(1),
                                              RedirectPolicy::kSameOrigin};
// The seat answers tools, which may run long and answer at length.
inline constexpr ClientSettings kSeatClient{std::chrono::seconds(100), mebibytes(64),
                                            RedirectPolicy::kFollow};

// A client for the party these settings are for.
[[nodiscard]] std::expected<HttpsClient, std::string> build_client(
    const std::optional<TrustBundle>& bundle, const ClientSettings& settings);

}  // namespace halvane
