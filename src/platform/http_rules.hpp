#pragma once
// The rules a request keeps whichever library carries it: which headers may
// be sent at all, where a redirect may take it, and how its answer's body
// grows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https_client.hpp"
#include "platform/url_origin.hpp"

namespace halvane {

// A name that is a token without a colon and a value without a line break or
// NUL: a header that could not smuggle another header or a second request.
[[nodiscard]] bool is_header_safe(const HttpHeader& header);

// Whether a redirect may take `request` to an address of origin `there`
// (nothing: an address that cannot be parsed). A request goes to another
// origin only when its policy is Follow and it carries no Authorization or
// DPoP header: those are never sent anywhere but where the caller sent them.
[[nodiscard]] bool may_redirect_to(const HttpRequest& request,
                                   const std::optional<UrlOrigin>& there);

// Appends `data` to an answer's body, which may hold a token: when the buffer
// must grow, the old one is wiped rather than left in freed memory. Nothing
// is appended, and false given, when the body would pass `limit`. A length
// the answer announced (0: none) is reserved at once, within the limit and
// up to 16 MiB on the peer's word, so a large body is not copied at every
// doubling on its way in.
[[nodiscard]] bool append_wiped(std::string& body, std::string_view data, std::size_t limit,
                                std::size_t announced = 0);

}  // namespace halvane
