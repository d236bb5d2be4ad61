#include "serve/protocol_versions.hpp"
#include "base/program_info.hpp"

#include <array>

namespace halvane {
namespace {

nlohmann::json error_object(int code, std::string_view message,
                            std::optional<nlohmann::json> data = std::nullopt) {
  nlohmann::json error = {{"code", code}, {"message", message}};
  if (data) error["data"] = std::move(*data);
  return error;
}

// The per-request version member, when the request carries one.
const nlohmann::json* per_request_meta(const nlohmann::json& params) {
  if (!params.is_object()) return nullptr;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object() || meta->empty()) return nullptr;
  if (!meta->contains(kProtocolVersionKey)) return nullptr;
  return &*meta;
}

Route per_request_route(std::string_view method, const nlohmann::json& meta) {
  const auto& version = meta.at(kProtocolVersionKey);
  const auto caps = meta.find(kClientCapabilitiesKey);
  if (!version.is_string() || caps == meta.end() || !caps->is_object()) {
    return {RouteKind::reply,
            error_object(-32602,
                         "Invalid params: _meta must carry the protocol version and client "
                         "capabilities"),
            std::nullopt};
  }
  if (version.get_ref<const std::string&>() != kPerRequestVersion) {
    return {RouteKind::reply,
            error_object(-32022, "Unsupported protocol version",
                         nlohmann::json{{"requested", version}, {"supported", supported_versions()}}),
            std::nullopt};
  }
  if (method == "server/discover") return {RouteKind::discover, {}, std::nullopt};
  return {RouteKind::forward, {}, std::nullopt};
}

}  // namespace

const nlohmann::json& supported_versions() {
  static const nlohmann::json list = {"2026-07-28", "2024-11-05", "2025-03-26", "2025-06-18",
                                      "2025-11-25"};
  return list;
}

const nlohmann::json& server_info() {
  static const nlohmann::json info = {{"name", kProgramName}, {"version", kProgramVersion}};
  return info;
}

Route choose_route(std::string_view method, const nlohmann::json& params,
                   const std::optional<std::string>& agreed) {
  if (const auto* meta = per_request_meta(params)) return per_request_route(method, *meta);
  if (method == "ping") return {RouteKind::ping, {}, std::nullopt};
  if (method == "initialize") return {RouteKind::initialize, {}, std::nullopt};
  if (agreed) return {RouteKind::forward, {}, agreed};
  return {RouteKind::reply,
          error_object(-32600,
                       "Invalid request: send initialize first, or carry the protocol version in "
                       "each request's _meta",
                       nlohmann::json{{"supported", supported_versions()}}),
          std::nullopt};
}

std::string choose_initialize_version(const nlohmann::json& params) {
  static constexpr std::array<std::string_view, 3> kAgreeable = {"2024-11-05", "2025-03-26",
                                                                  "2025-06-18"};
  if (params.is_object()) {
    const auto v = params.find("protocolVersion");
    if (v != params.end() && v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      for (auto candidate : kAgreeable) {
        if (text == candidate) return text;
      }
    }
  }
  return std::string(kDefaultAgreedVersion);
}

}  // namespace halvane
