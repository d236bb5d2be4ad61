#pragma once
// Where a redirect leads: its Location resolved against the address it came
// from, as a browser or libcurl resolves it.
#include <string>
#include <string_view>

namespace halvane {

// `reference` when it is absolute; otherwise resolved against the absolute
// `base` (scheme-relative, absolute path, query only, or relative path).
// Dot segments are left for the server to resolve.
[[nodiscard]] std::string resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace halvane
