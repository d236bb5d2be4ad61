/*
 * Answers a tool request either at once, with an error reply, or later, from a coroutine spawned
 * for that request which awaits the seat and shapes what comes back. Starting, finishing and
 * cancelling all name a request by the same key, its id as JSON text. The in-flight table is held
 * through a shared pointer that each coroutine copies, so it lasts as long as the last running
 * task.
 */
#include "serve/seat_forwarder.hpp"

#include <asio/this_coro.hpp>

#include "serve/json_rpc.hpp"
#include "serve/seat_params.hpp"

namespace halvane {
namespace {

struct ForwardingTask {
  nlohmann::json id;
  std::string key;
  std::string method;
  nlohmann::json seat_params;
  std::optional<std::string> agreed;
};

// Everything is taken by value because the coroutine outlives the forward_request call that
// creates it; a reference to that call's locals would dangle at the first suspension.
asio::awaitable<void> forward(ForwardingTask task, CallSeat call_seat, ServerContext context,
                              std::shared_ptr<InFlightRequests> in_flight) {
  auto outcome = co_await call_seat(task.method, std::move(task.seat_params));
  // A request abandoned while it waited for the seat gets no reply at all.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  nlohmann::json reply;
  if (outcome) {
    shape_result(*outcome, task.method, task.agreed);
    reply = make_result_reply(std::move(task.id), std::move(*outcome));
  } else {
    reply = make_error_reply(std::move(task.id), RpcError::from(std::move(outcome.error())));
  }
  in_flight->finish(task.key, [&] { context.queue_reply(std::move(reply)); });
}

}  // namespace

SeatForwarder::SeatForwarder(CallSeat call_seat) : call_seat_(std::move(call_seat)) {}

void SeatForwarder::forward_request(const ServerContext& context, nlohmann::json id,
                                    const std::string& method, const nlohmann::json& params,
                                    std::optional<std::string> agreed) {
  auto seat_params = seat_params_for(method, params);
  if (!seat_params) {
    context.queue_reply(make_error_reply(std::move(id), seat_params.error()));
    return;
  }
  // The key must be taken before the next line moves the id into the task.
  std::string key = request_key(id);
  ForwardingTask task{std::move(id), key, method, std::move(*seat_params), std::move(agreed)};
  // The lambda captures locals by reference and moves the task out, so it is good for one call,
  // made before start returns.
  in_flight_->start(key, [&] {
    return context.spawn(forward(std::move(task), call_seat_, context, in_flight_));
  });
}

void SeatForwarder::cancel_request(const nlohmann::json& params) {
  // A notification has no reply to carry an error, so params that are null, not an object or
  // without "requestId" are dropped silently.
  if (!params.is_object()) return;
  const auto id = params.find("requestId");
  if (id == params.end()) return;
  in_flight_->cancel(request_key(*id));
}

}  // namespace halvane
