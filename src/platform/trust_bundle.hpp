#pragma once
// The whole text of one certificate file given with --seat-cert, --issuer-cert
// or --signin-cert. It is valid UTF-8 (checked when read); whether its
// CERTIFICATE blocks are usable is decided when a client is built from it.
#include <string>

namespace halvane {

struct TrustBundle {
  std::string pem;
};

}  // namespace halvane
