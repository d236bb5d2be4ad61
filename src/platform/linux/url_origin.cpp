/*
 * Reduces a URL, taken relative to an optional base, to the scheme, host and port that identify
 * its origin. libcurl does the parsing, and a URL it refuses or a part it cannot give ends in
 * nullopt.
 */
#include "platform/url_origin.hpp"

#include <curl/curl.h>

#include "platform/linux/curl_handles.hpp"

namespace halvane {
namespace {

std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  const CurlText text(raw);
  return std::string(text.get());
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url, std::string_view base) {
  const CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  if (!base.empty() &&
      curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Parsed as libcurl parses a Location it follows; any scheme is taken, as
  // another scheme is simply another origin.
  constexpr unsigned int kAsFollowed =
      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  // The handle may already hold the base, and libcurl then resolves a relative url against it:
  // /next keeps the base's scheme, host and port.
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), kAsFollowed) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part_of(handle.get(), CURLUPART_SCHEME, 0);
  auto host = part_of(handle.get(), CURLUPART_HOST, 0);
  // The flag fills in the scheme's default port, so https with and without :443 give equal
  // origins.
  auto port = part_of(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return UrlOrigin{lower(std::move(*scheme)), lower(std::move(*host)), std::move(*port)};
}

}  // namespace halvane
