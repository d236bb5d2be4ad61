/*
 * Splits URLs by hand into scheme, authority and path, to resolve a reference against a base and
 * to reduce a URL to its scheme, host and port. Both public functions rest on the same two
 * helpers, which return views or offsets into the caller's text, so that text must outlive them.
 */
#include "platform/url_origin.hpp"

#include <algorithm>

#include "platform/windows/url_reference.hpp"

namespace halvane {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length of a leading "scheme:" (RFC 3986), or 0 when there is none.
std::size_t scheme_length(std::string_view url) {
  // The first character must be a letter, so a colon is never found at 0 and 0 can stand for "no
  // scheme". The casts matter because isalpha is undefined for negative char values.
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string_view authority_of(std::string_view url) {
  const std::size_t scheme = scheme_length(url);
  if (scheme == 0 || url.substr(scheme + 1, 2) != "//") return {};
  std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::string resolve_url_reference(std::string_view base, std::string_view reference) {
  if (scheme_length(reference) != 0) return std::string(reference);
  const std::size_t scheme = scheme_length(base);
  const std::string_view authority = authority_of(base);
  const std::string origin =
      std::string(base.substr(0, scheme + 1)) + "//" + std::string(authority);
  // Tested before the single slash, which "//host/x" would match as well.
  if (reference.starts_with("//"))
    return std::string(base.substr(0, scheme + 1)) + std::string(reference);
  if (reference.starts_with('/')) return origin + std::string(reference);
  // The origin can be longer than a base that has no "//", and substr throws when it starts past
  // the end; min prevents that.
  std::string_view path = base.substr(std::min(base.size(), origin.size()));
  path = path.substr(0, path.find_first_of("?#"));
  if (reference.empty()) return origin + std::string(path);
  if (reference.starts_with('?')) return origin + std::string(path) + std::string(reference);
  const auto slash = path.rfind('/');
  const std::string_view directory =
      slash == std::string_view::npos ? "/" : path.substr(0, slash + 1);
  return origin + std::string(directory) + std::string(reference);
}

std::optional<UrlOrigin> url_origin(std::string_view url, std::string_view base) {
  std::string absolute = base.empty() ? std::string(url) : resolve_url_reference(base, url);
  const std::size_t scheme = scheme_length(absolute);
  if (scheme == 0) return std::nullopt;
  std::string_view authority = authority_of(absolute);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host contains colons of its own, so the port is looked for only after the
  // bracket: "[::1]:8443" splits into "[::1]" and "8443".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port passes too, so "h:" gets the default port just as "h" does.
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  UrlOrigin origin{lower(std::string_view(absolute).substr(0, scheme)), lower(host),
                   std::string(port)};
  if (origin.port.empty()) {
    if (origin.scheme == "https")
      origin.port = "443";
    else if (origin.scheme == "http")
      origin.port = "80";
    else
      return std::nullopt;
  }
  return origin;
}

}  // namespace halvane
