/*
 * Reduces a URL to scheme, host and port, so that spellings differing only in letter case, host
 * escapes or a written default port come out alike, and resolves a redirect's target against its
 * base. url_origin makes the URL absolute if a base is given, cuts out the authority, then
 * normalizes host and port separately; a part it cannot read yields nothing rather than a guess.
 * The WinHTTP transfer resolves a Location first and checks the resulting origin before following
 * it. No state is kept between calls.
 */
#include "platform/url_origin.hpp"

#include <algorithm>
#include <optional>

#include "platform/windows/url_reference.hpp"

namespace halvane {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length of a leading "scheme:" (RFC 3986), or 0 when there is none.
std::size_t scheme_length(std::string_view url) {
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A host name with its percent-escapes decoded, as libcurl reads it; an
// escape that is not one stays as written. Nothing when what it decodes to
// could not be a host name: it would be read differently by whoever
// connects.
std::optional<std::string> decoded_host(std::string_view host) {
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    // Both digits must lie inside the host, so a trailing "%4" is copied as written. "%41" gives 4
    // * 16 + 1 = 65, the letter A.
    const int high = i + 2 < host.size() && host[i] == '%' ? hex_value(host[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(host[i + 2]) : -1;
    if (low < 0) {
      out.push_back(host[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // The explicit length keeps the final NUL in the set; without it the view would end before that
  // character.
  constexpr std::string_view kNotInHost(" \t\r\n@/\\?#[]<>^|\0", 16);
  if (out.empty() || out.find_first_of(kNotInHost) != std::string::npos) return std::nullopt;
  return out;
}

// A port as libcurl takes it: digits only, leading zeros dropped, at most
// 65535; empty means the scheme's default.
std::optional<std::string> port_number(std::string_view port) {
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // With zeros gone, two five-digit strings compare as text just as they do as numbers: "70000" is
  // refused, "00443" has become "443".
  if (port.size() > 5 || (port.size() == 5 && port > "65535")) return std::nullopt;
  return std::string(port);
}

}  // namespace

std::string resolve_url_reference(std::string_view base, std::string_view reference) {
  if (scheme_length(reference) != 0) return std::string(reference);
  const std::size_t scheme = scheme_length(base);
  const std::string_view authority = authority_of(base);
  const std::string origin =
      std::string(base.substr(0, scheme + 1)) + "//" + std::string(authority);
  // Must be tested before the single slash, which would also match and keep the base's authority.
  if (reference.starts_with("//"))
    return std::string(base.substr(0, scheme + 1)) + std::string(reference);
  if (reference.starts_with('/')) return origin + std::string(reference);
  // The origin can be longer than a base that lacks "//", and substr throws when it starts past
  // the end.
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
  // User information goes first, since its colon would otherwise be read as the start of the port.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Colons inside an IPv6 literal do not start a port: "[::1]:8443" splits into "[::1]" and
  // "8443".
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
  const auto number = port_number(port);
  if (!number) return std::nullopt;
  // A bracketed address skips decoding, which refuses brackets.
  const auto name = host.starts_with('[') ? std::optional<std::string>(host) : decoded_host(host);
  if (!name) return std::nullopt;
  UrlOrigin origin{lower(std::string_view(absolute).substr(0, scheme)), lower(*name), *number};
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
