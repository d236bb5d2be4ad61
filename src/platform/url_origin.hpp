#pragma once
// The origin of an address: its scheme, host and port, the parts that decide
// whom a request reaches. Used to keep requests that carry a credential from
// being redirected to anyone else.
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::string port;    // the scheme's default port when none is written
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// The origin of `url`, resolved as libcurl resolves a redirect's Location
// against the address it came from when `base` is given and `url` is a
// relative reference. Nothing when either cannot be parsed.
[[nodiscard]] std::optional<UrlOrigin> url_origin(std::string_view url, std::string_view base = {});

}  // namespace halvane
