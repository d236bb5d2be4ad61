/*
 * Fetches the issuer's metadata, checks that it belongs to the configured issuer and extracts the
 * endpoints. find_token_endpoint drives the token path: a kept endpoint ends it at once, otherwise
 * the answer's status and body go through read_token_endpoint, which relies on
 * read_issuer_metadata for the identity check. Reasons travel as plain text until the last step
 * wraps them in a BridgeError.
 */
#include "tokens/issuer_metadata.hpp"

#include "base/endpoints.hpp"
#include "base/failures.hpp"
#include "base/json_text.hpp"

namespace halvane {
namespace {

// A missing member and one of another type, such as a number, both give an empty string, so
// callers need only one check.
std::string text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string metadata_address(std::string_view issuer) {
  return std::string(issuer) + "/.well-known/oauth-authorization-server";
}

asio::awaitable<std::expected<HttpResponse, HttpFailure>> request_issuer_metadata(
    std::string_view issuer, const HttpsClient& client) {
  // What answers decides where the next exchange sends its session token:
  // only the issuer's own origin may answer.
  HttpRequest request{.method = "GET",
                      .url = metadata_address(issuer),
                      .headers = {},
                      .body = std::nullopt,
                      .redirects = RedirectPolicy::kSameOrigin};
  co_return co_await client.send(std::move(request));
}

std::expected<IssuerMetadata, MetadataFault> read_issuer_metadata(
    std::string_view issuer, std::optional<std::string_view> body) {
  // An absent body takes the same path as a parse failure; the empty error text is dropped.
  auto metadata = body ? parse_json(*body) : std::unexpected(std::string());
  if (!metadata) return std::unexpected(MetadataFault::kNotJson);
  if (!metadata->is_object()) return std::unexpected(MetadataFault::kOtherIssuer);
  const auto named = metadata->find("issuer");
  // The type test must precede get_ref, which throws on a non-string. Only the served name is
  // trimmed, so an `issuer` passed with a trailing slash never matches.
  if (named == metadata->end() || !named->is_string() ||
      trim_trailing_slashes(named->get_ref<const std::string&>()) != issuer) {
    return std::unexpected(MetadataFault::kOtherIssuer);
  }
  return IssuerMetadata{text_member(*metadata, "token_endpoint"),
                        text_member(*metadata, "device_authorization_endpoint")};
}

std::expected<std::string, std::string> read_token_endpoint(std::string_view issuer,
                                                            std::uint16_t status,
                                                            std::optional<std::string_view> body) {
  if (status < 200 || status > 299) {
    return std::unexpected("its metadata answered HTTP " + std::to_string(status));
  }
  auto metadata = read_issuer_metadata(issuer, body);
  if (!metadata) {
    return std::unexpected(metadata.error() == MetadataFault::kNotJson
                               ? "its metadata is not JSON"
                               : "its metadata is for another issuer");
  }
  // This also catches a missing or non-text endpoint, which arrives here as an empty string.
  if (!is_https_address(metadata->token_endpoint)) {
    return std::unexpected("its metadata names no token endpoint");
  }
  return std::move(metadata->token_endpoint);
}

asio::awaitable<std::expected<std::string, BridgeError>> find_token_endpoint(
    std::string_view issuer, const HttpsClient& client, std::optional<std::string>& kept) {
  if (kept) co_return *kept;
  auto answer = co_await request_issuer_metadata(issuer, client);
  std::expected<std::string, std::string> endpoint;
  if (answer) {
    endpoint = read_token_endpoint(issuer, answer->status, answer->body);
  } else if (answer.error().answered) {
    // The status line came but the body broke off.
    endpoint = read_token_endpoint(issuer, answer.error().partial.status, std::nullopt);
  } else {
    endpoint = std::unexpected(answer.error().message);
  }
  if (!endpoint) co_return std::unexpected(issuer_unusable(issuer, endpoint.error()));
  // Copied, not moved, since the next line still gives the endpoint away.
  kept = *endpoint;
  co_return std::move(*endpoint);
}

}  // namespace halvane
