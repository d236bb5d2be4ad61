/*
 * Checks headers and redirect targets before they are used, and collects an answer's body under a
 * size limit. Buffers the body outgrows are wiped before they are released.
 */
#include "platform/http_rules.hpp"

#include <algorithm>

#include "platform/secret_string.hpp"

namespace halvane {
namespace {

constexpr std::size_t kMaxReservedBytes = std::size_t{16} << 20;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool carries_credential_header(const HttpRequest& request) {
  return std::ranges::any_of(request.headers, [](const HttpHeader& h) {
    return ascii_iequal(h.name, "authorization") || ascii_iequal(h.name, "dpop");
  });
}

// `capacity` must be at least body.size(): a smaller one would make append() reallocate and leave
// an unwiped copy behind. The wipe comes before the move, which gives up the old buffer.
void grow_wiped(std::string& body, std::size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(body);
  wipe_string(body);
  body = std::move(bigger);
}

}  // namespace

bool is_header_safe(const HttpHeader& header) {
  // The explicit length keeps the NUL in the set; without it the view would end after CR and LF.
  constexpr std::string_view kBreaks("\r\n\0", 3);
  return !header.name.empty() && header.name.find_first_of(kBreaks) == std::string::npos &&
         header.name.find(':') == std::string::npos &&
         header.value.find_first_of(kBreaks) == std::string::npos;
}

bool may_redirect_to(const HttpRequest& request, const std::optional<UrlOrigin>& there) {
  if (request.redirects == RedirectPolicy::kFollow && !carries_credential_header(request)) {
    return true;
  }
  // Both origins must have parsed: comparing the optionals directly would call two unparseable
  // addresses equal.
  const auto home = url_origin(request.url);
  return home && there && *home == *there;
}

bool append_wiped(std::string& body, std::string_view data, std::size_t limit,
                  std::size_t announced) {
  // The first test keeps the subtraction from wrapping, and together they keep the sum below
  // within `limit`.
  if (body.size() > limit || data.size() > limit - body.size()) return false;
  const std::size_t needed = body.size() + data.size();
  if (needed > body.capacity() && body.empty() && announced > 0) {
    grow_wiped(body, std::min({announced, limit, kMaxReservedBytes}));
  }
  // Also catches an announced length that was too small: with 100 announced and 300 arriving, the
  // buffer grows again to 300.
  if (needed > body.capacity()) {
    grow_wiped(body, std::min(std::max(body.capacity() * 2, needed), limit));
  }
  body.append(data);
  return true;
}

}  // namespace halvane
