#include "serve/protocol_versions.hpp"

#include <array>

#include "base/program_info.hpp"

namespace halvane {
namespace {

Route reply(RpcError error) {
  return {RouteKind::reply, std::move(error), std::nullopt};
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
    return reply(
        RpcError::invalid_params("_meta must carry the protocol version and client capabilities"));
  }
  if (version.get_ref<const std::string&>() != kPerRequestVersion) {
    return reply(RpcError::unsupported_version(version));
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
  return reply(RpcError::not_initialized());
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
