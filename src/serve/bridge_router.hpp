#pragma once
// The router of `serve`: answers ping, initialize and the version errors
// itself, runs per-request server/discover as a task, and hands tool requests
// to the forwarder. The agreed protocol version lives here and is touched only
// on the loop.
#include <memory>
#include <optional>
#include <string>

#include "platform/diagnostics.hpp"
#include "serve/call_seat.hpp"
#include "serve/instructions_cache.hpp"
#include "serve/router.hpp"
#include "serve/seat_forwarder.hpp"

namespace halvane {

class BridgeRouter final : public Router {
 public:
  // `diagnostics` gets the program's standard-error lines; it must outlive
  // the router and every task the router starts.
  BridgeRouter(CallSeat call_seat, DiagnosticSink& diagnostics,
               std::chrono::steady_clock::duration instructions_limit = std::chrono::seconds(10));

  [[nodiscard]] asio::awaitable<void> route_request(ServerContext& context, nlohmann::json id,
                                                    std::string method,
                                                    nlohmann::json params) override;
  void cancel_request(ServerContext& context, const nlohmann::json& params) override;

 private:
  std::optional<std::string> agreed_;
  std::shared_ptr<InstructionsCache> instructions_;
  SeatForwarder forwarder_;
};

}  // namespace halvane
