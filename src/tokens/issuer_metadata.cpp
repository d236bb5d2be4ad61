#include "tokens/issuer_metadata.hpp"

namespace halvane {
namespace {

BridgeError unusable_issuer(std::string_view issuer, std::string_view reason) {
  return BridgeError::make(1503, "issuer", "issuer_unreachable",
                           "The issuer at " + std::string(issuer) +
                               " could not be used: " + std::string(reason));
}

}  // namespace

asio::awaitable<std::expected<std::string, BridgeError>> find_token_endpoint(
    std::string_view issuer, const HttpsClient& client, std::optional<std::string>& kept) {
  if (kept) co_return *kept;
  HttpRequest request{.method = "GET", .url = metadata_address(issuer), .headers = {},
                      .body = std::nullopt};
  auto answer = co_await client.send(std::move(request));
  std::expected<std::string, std::string> endpoint;
  if (answer) {
    endpoint = read_token_endpoint(issuer, answer->status, answer->body);
  } else if (answer.error().answered) {
    // The status line came but the body broke off.
    endpoint = read_token_endpoint(issuer, answer.error().partial.status, std::nullopt);
  } else {
    endpoint = std::unexpected(answer.error().message);
  }
  if (!endpoint) co_return std::unexpected(unusable_issuer(issuer, endpoint.error()));
  kept = *endpoint;
  co_return std::move(*endpoint);
}

}  // namespace halvane
