#pragma once
// The issuer's authorization server metadata (RFC 8414): where it takes token
// requests and device authorization requests. Fetched and checked the same way
// for the token grants and the device sign-in; each words its own failures.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bridge_error.hpp"
#include "platform/https_client.hpp"

namespace halvane {

// The members this program reads, each as served; empty when missing or not
// text.
struct IssuerMetadata {
  std::string token_endpoint;
  std::string device_authorization_endpoint;
};

// Why an answer to the metadata request is not usable.
enum class MetadataFault {
  kNotJson,      // not JSON, or a body that broke off
  kOtherIssuer,  // not an object whose "issuer" names the configured issuer
};

// "{issuer}/.well-known/oauth-authorization-server": appended to the whole
// address, path included.
[[nodiscard]] std::string metadata_address(std::string_view issuer);

// The metadata request: a GET of metadata_address(issuer), no body and no
// headers of our own, following redirects only within the issuer's origin (a
// redirect elsewhere fails with "redirected to another origin"). `issuer` and `client` must outlive
// the awaitable.
[[nodiscard]] asio::awaitable<std::expected<HttpResponse, HttpFailure>> request_issuer_metadata(
    std::string_view issuer, const HttpsClient& client);

// Reads a metadata body (empty when it could not be read to its end): it must
// be JSON, an object whose text "issuer", with every trailing "/" removed, is
// byte for byte `issuer` (which has none).
[[nodiscard]] std::expected<IssuerMetadata, MetadataFault> read_issuer_metadata(
    std::string_view issuer, std::optional<std::string_view> body);

// The token path's check of one metadata answer: a 2xx status, then
// read_issuer_metadata, then an endpoint that begins with "https://". Gives
// the token endpoint exactly as served, or the {reason} of the failure ("its
// metadata answered HTTP 404", ...).
[[nodiscard]] std::expected<std::string, std::string> read_token_endpoint(
    std::string_view issuer, std::uint16_t status, std::optional<std::string_view> body);

// The kept token endpoint if there is one; otherwise fetches and checks the
// metadata and, on success only, keeps the endpoint in `kept`. Failures are
// issuer_unusable(). The caller holds the lock that
// guards `kept`; `issuer`, `client` and `kept` must outlive the awaitable.
[[nodiscard]] asio::awaitable<std::expected<std::string, BridgeError>> find_token_endpoint(
    std::string_view issuer, const HttpsClient& client, std::optional<std::string>& kept);

}  // namespace halvane
