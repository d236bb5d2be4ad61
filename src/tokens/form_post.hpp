#pragma once
// The one way a form goes to the issuer: a POST of
// application/x-www-form-urlencoded, sent once, following redirects as the
// party's client settings say (its credential stays within the origin), with
// or without a DPoP proof.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/client_settings.hpp"
#include "device/device_key.hpp"
#include "platform/https_client.hpp"
#include "platform/secret_string.hpp"

namespace halvane {

// What the client gave: the answer, or why none came.
using FormAnswer = std::expected<HttpResponse, HttpFailure>;

// Sends `form`, whose bytes must stay alive until this completes; `proof`,
// when given, is the DPoP header's value.
[[nodiscard]] asio::awaitable<FormAnswer> send_form(const HttpsClient& client,
                                                    const ClientSettings& party, std::string url,
                                                    const SecretString& form,
                                                    std::optional<std::string> proof);

// Who signs the proof, with the issuer's nonce (if one is remembered) and
// the proof's time in whole seconds; everything referenced must outlive the
// request.
struct ProofSigner {
  const DeviceKey& key;
  std::optional<std::string_view> nonce;
  std::uint64_t time = 0;
};

// Signs a proof for a POST to `url`, then sends the form with it. Fails with
// the signer's message before anything is sent.
[[nodiscard]] asio::awaitable<std::expected<FormAnswer, std::string>> send_form_with_proof(
    const HttpsClient& client, const ClientSettings& party, std::string url,
    const SecretString& form, ProofSigner signer);

}  // namespace halvane
