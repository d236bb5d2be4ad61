#pragma once
// The issuer's half of a device sign-in: its endpoints, the device
// authorization request that gives a code for a person to confirm, and the
// polling of the token endpoint until they confirm, refuse or the code runs
// out. Every message is one the command shows as it is.
#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_key.hpp"
#include "platform/clock.hpp"
#include "platform/https_client.hpp"
#include "tokens/device_answers.hpp"
#include "tokens/issuer_metadata.hpp"

namespace halvane {

// Who asks: the issuer's client, this sign-in's new key, the clock of the
// proofs and the --client value. Everything referenced must outlive the flow.
// `nonce` is the issuer's latest DPoP nonce, which any answer may replace.
struct DeviceSignInParty {
  const HttpsClient& client;
  const DeviceKey& key;
  const Clock& clock;
  std::string_view client_name;
  std::optional<std::string> nonce;
};

// The issuer's metadata; both endpoints lie under the issuer's own address.
[[nodiscard]] asio::awaitable<std::expected<IssuerMetadata, std::string>> fetch_device_endpoints(
    const HttpsClient& client, const std::string& issuer);

// Asks for a code for this machine, named by its fingerprint. Every request
// signs with the party's nonce; a "use_dpop_nonce" refusal that brings a new
// one is answered by the same request once more, and a second in a row is the
// step's answer.
[[nodiscard]] asio::awaitable<std::expected<DeviceCode, std::string>> ask_for_device_code(
    DeviceSignInParty& party, const IssuerMetadata& at, const std::string& fingerprint);

// Polls at the code's interval, as the issuer's answers stretch it, for at
// most the code's lifetime (no more than 30 minutes).
[[nodiscard]] asio::awaitable<std::expected<Confirmed, std::string>> poll_until_confirmed(
    DeviceSignInParty& party, const IssuerMetadata& at, const DeviceCode& code);

}  // namespace halvane
