#pragma once
// Forwards the agent's tools/list and tools/call to the seat, each in a task
// of its own, and turns the outcome into the agent's reply; answers every
// other method with "Method not found"; handles the agent's cancellations.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "serve/call_seat.hpp"
#include "serve/in_flight_requests.hpp"
#include "serve/server_context.hpp"

namespace halvane {

class SeatForwarder {
 public:
  explicit SeatForwarder(CallSeat call_seat);

  // On the loop. Queues an error reply at once, or starts a forwarding task
  // and returns without waiting. `agreed` is the agreed protocol version, or
  // none for a per-request client.
  void forward_request(const ServerContext& context, nlohmann::json id, const std::string& method,
                       const nlohmann::json& params, std::optional<std::string> agreed);

  // On the loop, with the params of a "notifications/cancelled".
  void cancel_request(const nlohmann::json& params);

 private:
  CallSeat call_seat_;
  std::shared_ptr<InFlightRequests> in_flight_ = std::make_shared<InFlightRequests>();
};

}  // namespace halvane
