#pragma once
// Where the issuer takes token requests, learnt from its authorization server
// metadata (RFC 8414) and kept for the rest of the command once found.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/bridge_error.hpp"
#include "platform/https_client.hpp"

namespace halvane {

// "{issuer}/.well-known/oauth-authorization-server": appended to the whole
// address, path included.
[[nodiscard]] std::string metadata_address(std::string_view issuer);

// Whether `metadata` is an object whose text "issuer", with every trailing "/"
// removed, is byte for byte `issuer` (which has none).
[[nodiscard]] bool metadata_names_issuer(const nlohmann::json& metadata, std::string_view issuer);

// Checks one metadata answer; `body` is empty when it could not be read to its
// end. Gives the token endpoint exactly as served, or the {reason} of the
// failure ("its metadata answered HTTP 404", ...).
[[nodiscard]] std::expected<std::string, std::string> read_token_endpoint(
    std::string_view issuer, std::uint16_t status, std::optional<std::string_view> body);

// The kept token endpoint if there is one; otherwise fetches and checks the
// metadata and, on success only, keeps the endpoint in `kept`. Failures are
// issuer_unusable(). The caller holds the lock that
// guards `kept`; `issuer`, `client` and `kept` must outlive the awaitable.
[[nodiscard]] asio::awaitable<std::expected<std::string, BridgeError>> find_token_endpoint(
    std::string_view issuer, const HttpsClient& client, std::optional<std::string>& kept);

}  // namespace halvane
