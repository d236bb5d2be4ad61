#pragma once
// The seam between the message loop and what answers requests (versions,
// initialize, ping, discovery, forwarding to the seat).
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "serve/server_context.hpp"

namespace halvane {

class Router {
 public:
  virtual ~Router() = default;

  // Called on the loop (main thread) for each request, in input order; the
  // next line is read only when the returned awaitable completes. Answers by
  // queuing a reply through `context`, or by spawning a task that will; only
  // work that must finish before the next line (initialize) should wait here.
  // `params` is null when the request had none. Must not throw.
  [[nodiscard]] virtual asio::awaitable<void> route_request(ServerContext& context,
                                                            nlohmann::json id, std::string method,
                                                            nlohmann::json params) = 0;

  // Called on the loop with the params of each "notifications/cancelled"
  // (null when absent). Must not wait and must not throw.
  virtual void cancel_request(ServerContext& context, const nlohmann::json& params) = 0;
};

}  // namespace halvane
