/*
 * Finds header values by a linear, case-blind name match, and turns two limits into a client's
 * options.
 */
#include "platform/https_client.hpp"

namespace halvane {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Independent of the locale: 'A' (65) becomes 'a' (97), other bytes stay as they are.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The views point into `headers`, so they hold only while it lives unchanged; no match gives an
// empty vector.
std::vector<std::string_view> HttpResponse::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) found.push_back(header.value);
  }
  return found;
}

std::expected<HttpsClient, std::string> build_https_client(const std::optional<TrustBundle>& bundle,
                                                           std::chrono::seconds total_timeout,
                                                           std::size_t max_body_bytes) {
  // `connect_timeout` keeps its default of 10 seconds, even under a shorter total.
  HttpsClient::Options options;
  options.total_timeout = total_timeout;
  options.max_body_bytes = max_body_bytes;
  return HttpsClient::build(bundle, options);
}

}  // namespace halvane
