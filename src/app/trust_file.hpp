#pragma once
// Reading the certificate file named by --seat-cert, --issuer-cert or
// --signin-cert, once, when a command starts.
#include <expected>
#include <string>
#include <string_view>

#include "platform/trust_bundle.hpp"

namespace halvane {

// Reads the whole file at `path` and requires its bytes to be valid UTF-8;
// nothing else about the content is checked here. A failure gives
// "{option} {path}: {reason}", path as given, reason either "stream did not
// contain valid UTF-8" or the system's text with its number, e.g.
// "No such file or directory (os error 2)". Blocking; any thread.
[[nodiscard]] std::expected<TrustBundle, std::string> read_trust_file(std::string_view option,
                                                                      std::string_view path);

}  // namespace halvane
