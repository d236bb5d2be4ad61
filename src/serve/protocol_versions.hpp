#pragma once
// Which kind of client sent a request and what the server does with it:
// clients of the older versions agree a version once with `initialize`;
// clients of the per-request version carry it in every request's _meta.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "serve/rpc_error.hpp"

namespace halvane {

// The supported versions in the order replies list them.
[[nodiscard]] const nlohmann::json& supported_versions();
// {"name":"halvane-mcp","version":"{version}"}.
[[nodiscard]] const nlohmann::json& server_info();

enum class RouteKind {
  kReply,       // answer at once with `error`
  kPing,        // plain ping: result {}
  kInitialize,  // plain initialize
  kDiscover,    // per-request server/discover
  kForward,     // hand to the forwarder with `agreed` as the version (none: per-request)
};

struct Route {
  RouteKind kind = RouteKind::kReply;
  RpcError error;                     // for RouteKind::kReply
  std::optional<std::string> agreed;  // for RouteKind::kForward
};

// The decision table: a per-request _meta first, then plain requests.
[[nodiscard]] Route choose_route(std::string_view method, const nlohmann::json& params,
                                 const std::optional<std::string>& agreed);

// The version `initialize` agrees for these params.
[[nodiscard]] std::string choose_initialize_version(const nlohmann::json& params);

}  // namespace halvane
