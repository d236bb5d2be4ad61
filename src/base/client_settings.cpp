/*
 * Builds a party's HTTPS client from its certificate bundle and its settings' time limit and
 * answer cap.
 */
#include "base/client_settings.hpp"

namespace halvane {

std::expected<HttpsClient, std::string> build_client(const std::optional<TrustBundle>& bundle,
                                                     const ClientSettings& settings) {
  return build_https_client(bundle, settings.time_limit, settings.answer_cap);
}

}  // namespace halvane
