/*
 * Finds where an issuer takes token requests. find_token_endpoint returns the kept address or
 * fetches the metadata, has read_token_endpoint check it, and keeps only an endpoint that passed.
 * The checks run from status to JSON to issuer name to endpoint, and the first to fail supplies
 * the reason.
 */
#include "tokens/issuer_metadata.hpp"

#include "base/failures.hpp"
#include "base/json_text.hpp"

namespace halvane {

std::string metadata_address(std::string_view issuer) {
  return std::string(issuer) + "/.well-known/oauth-authorization-server";
}

bool metadata_names_issuer(const nlohmann::json& metadata, std::string_view issuer) {
  if (!metadata.is_object()) return false;
  const auto it = metadata.find("issuer");
  if (it == metadata.end() || !it->is_string()) return false;
  // A view, so trimming leaves the parsed JSON as it was. Only the served name is trimmed: "x//"
  // matches the issuer "x", but an `issuer` that itself ended in "/" would never match.
  std::string_view named = it->get_ref<const std::string&>();
  while (!named.empty() && named.back() == '/') named.remove_suffix(1);
  return named == issuer;
}

std::expected<std::string, std::string> read_token_endpoint(std::string_view issuer,
                                                            std::uint16_t status,
                                                            std::optional<std::string_view> body) {
  if (status < 200 || status > 299) {
    return std::unexpected("its metadata answered HTTP " + std::to_string(status));
  }
  // A missing body takes the same path as unparsable text, so both are reported as not JSON.
  auto metadata = body ? parse_json(*body) : std::unexpected(std::string());
  if (!metadata) return std::unexpected("its metadata is not JSON");
  if (!metadata_names_issuer(*metadata, issuer)) {
    return std::unexpected("its metadata is for another issuer");
  }
  const auto it = metadata->find("token_endpoint");
  if (it == metadata->end() || !it->is_string() ||
      !it->get_ref<const std::string&>().starts_with("https://")) {
    return std::unexpected("its metadata names no token endpoint");
  }
  return it->get<std::string>();
}

asio::awaitable<std::expected<std::string, BridgeError>> find_token_endpoint(
    std::string_view issuer, const HttpsClient& client, std::optional<std::string>& kept) {
  if (kept) co_return *kept;
  HttpRequest request{
      .method = "GET", .url = metadata_address(issuer), .headers = {}, .body = std::nullopt};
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
  if (!endpoint) co_return std::unexpected(issuer_unusable(issuer, endpoint.error()));
  // Failures have returned above, so `kept` stays empty after one and the next call fetches again.
  kept = *endpoint;
  co_return std::move(*endpoint);
}

}  // namespace halvane
