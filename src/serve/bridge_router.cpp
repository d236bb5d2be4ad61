/*
 * Carries out the route that choose_route picks for each request. Errors, pings and initialize are
 * answered within route_request, discovery runs as a spawned task, and the rest goes to the
 * forwarder, which also takes the cancellations. Initialize sets the agreed version, which later
 * routing decisions read. Both initialize and discovery take their instructions text from one
 * shared cache.
 */
#include "serve/bridge_router.hpp"

#include "base/mcp_protocol.hpp"
#include "serve/json_rpc.hpp"
#include "serve/protocol_versions.hpp"

namespace halvane {
namespace {

nlohmann::json capabilities() {
  return {{"tools", nlohmann::json::object()}};
}

// Context, id and cache are taken by value because the spawned task can still be waiting after
// route_request has returned; its coroutine frame keeps its own copies.
asio::awaitable<void> discover(ServerContext context, nlohmann::json id,
                               std::shared_ptr<InstructionsCache> instructions) {
  auto text = co_await instructions->server_instructions();
  if (!text) co_return;  // aborted: no reply
  nlohmann::json result = {
      {"_meta", {{mcp::kServerInfoKey, server_info()}}},
      {mcp::kCacheScopeKey, mcp::kPrivateCacheScope},
      {"capabilities", capabilities()},
      {"instructions", std::move(*text)},
      {mcp::kResultTypeKey, mcp::kCompleteResultType},
      {"supportedVersions", supported_versions()},
      {mcp::kTtlKey, mcp::kNoCacheLifetimeMs},
  };
  context.queue_reply(make_result_reply(std::move(id), std::move(result)));
}

}  // namespace

// The cache gets a copy of call_seat and the forwarder then takes the original. This relies on
// instructions_ being declared before forwarder_, since members are initialised in declaration
// order; swapped, the cache would be built from a moved-from object.
BridgeRouter::BridgeRouter(CallSeat call_seat, DiagnosticSink& diagnostics,
                           std::chrono::steady_clock::duration instructions_limit)
    : instructions_(
          std::make_shared<InstructionsCache>(call_seat, diagnostics, instructions_limit)),
      forwarder_(std::move(call_seat)) {}

asio::awaitable<void> BridgeRouter::route_request(ServerContext& context, nlohmann::json id,
                                                  std::string method, nlohmann::json params) {
  Route route = choose_route(method, params, agreed_);
  switch (route.kind) {
    case RouteKind::kReply:
      context.queue_reply(make_error_reply(std::move(id), route.error));
      break;
    case RouteKind::kPing:
      context.queue_reply(make_result_reply(std::move(id), nlohmann::json::object()));
      break;
    case RouteKind::kInitialize: {
      // Set before the wait, so the version stays agreed even if the request is aborted and gets
      // no reply.
      agreed_ = choose_initialize_version(params);
      // A copy, so the reply names the version chosen for this request even if agreed_ changes
      // during the wait below.
      const std::string version = *agreed_;
      auto text = co_await instructions_->server_instructions();
      if (!text) break;  // an aborted request gets no reply
      context.queue_reply(make_result_reply(std::move(id), {{"capabilities", capabilities()},
                                                            {"instructions", std::move(*text)},
                                                            {"protocolVersion", version},
                                                            {"serverInfo", server_info()}}));
      break;
    }
    case RouteKind::kDiscover:
      // Spawned rather than awaited, so routing does not wait for the instructions text as
      // initialize does.
      context.spawn(discover(context, std::move(id), instructions_));
      break;
    case RouteKind::kForward:
      forwarder_.forward_request(context, std::move(id), method, params, std::move(route.agreed));
      break;
  }
}

void BridgeRouter::cancel_request(ServerContext& /*context*/, const nlohmann::json& params) {
  forwarder_.cancel_request(params);
}

}  // namespace halvane
