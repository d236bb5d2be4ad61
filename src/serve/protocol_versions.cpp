/*
 * Decides how each request is handled from its method, its params and the version agreed earlier,
 * and gives the decision back as a Route without sending or storing anything. A _meta object
 * holding the version key settles the matter in per_request_route, even when a version was already
 * agreed. Without that key, the method name and the agreed version decide. The version lists and
 * server info are built on first use and then shared by reference.
 */
#include "serve/protocol_versions.hpp"

#include <algorithm>

#include "base/mcp_protocol.hpp"
#include "base/program_info.hpp"

namespace halvane {
namespace {

Route reply(RpcError error) {
  return {RouteKind::kReply, std::move(error), std::nullopt};
}

// The per-request version member, when the request carries one.
const nlohmann::json* per_request_meta(const nlohmann::json& params) {
  if (!params.is_object()) return nullptr;
  const auto meta = params.find("_meta");
  // A _meta without the version key, such as {"progressToken":1}, does not count: the request is
  // routed as a plain one.
  if (meta == params.end() || !meta->is_object() || meta->empty()) return nullptr;
  if (!meta->contains(mcp::kProtocolVersionKey)) return nullptr;
  return &*meta;
}

// `meta` must hold the version key, as per_request_meta ensures, or at() throws. Shape is checked
// before value, so an unsupported version without capabilities gives invalid params; an empty
// capabilities object is enough.
Route per_request_route(std::string_view method, const nlohmann::json& meta) {
  const auto& version = meta.at(mcp::kProtocolVersionKey);
  const auto caps = meta.find(mcp::kClientCapabilitiesKey);
  if (!version.is_string() || caps == meta.end() || !caps->is_object()) {
    return reply(
        RpcError::invalid_params("_meta must carry the protocol version and client capabilities"));
  }
  if (version.get_ref<const std::string&>() != mcp::kPerRequestVersion) {
    return reply(RpcError::unsupported_version(version));
  }
  if (method == mcp::kServerDiscover) return {RouteKind::kDiscover, {}, std::nullopt};
  return {RouteKind::kForward, {}, std::nullopt};
}

}  // namespace

const nlohmann::json& supported_versions() {
  static const nlohmann::json list = [] {
    nlohmann::json versions = nlohmann::json::array();
    for (const auto version : mcp::kSupportedVersions) versions.push_back(std::string(version));
    return versions;
  }();
  return list;
}

const nlohmann::json& server_info() {
  static const nlohmann::json info = {{"name", kProgramName}, {"version", kProgramVersion}};
  return info;
}

Route choose_route(std::string_view method, const nlohmann::json& params,
                   const std::optional<std::string>& agreed) {
  // Must stay first: a ping carrying a per-request version is forwarded, not answered as kPing.
  if (const auto* meta = per_request_meta(params)) return per_request_route(method, *meta);
  if (method == mcp::kPing) return {RouteKind::kPing, {}, std::nullopt};
  if (method == mcp::kInitialize) return {RouteKind::kInitialize, {}, std::nullopt};
  // Before any agreement only ping and initialize get past here; a plain server/discover is
  // refused too, and once a version is agreed it is forwarded.
  if (agreed) return {RouteKind::kForward, {}, agreed};
  return reply(RpcError::not_initialized());
}

std::string choose_initialize_version(const nlohmann::json& params) {
  if (params.is_object()) {
    const auto v = params.find("protocolVersion");
    if (v != params.end() && v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      if (std::ranges::find(mcp::kOlderAgreeableVersions, text) !=
          mcp::kOlderAgreeableVersions.end()) {
        return text;
      }
    }
  }
  // A missing, non-string or unlisted version is no error: the client is offered the default
  // instead.
  return std::string(mcp::kDefaultAgreedVersion);
}

}  // namespace halvane
