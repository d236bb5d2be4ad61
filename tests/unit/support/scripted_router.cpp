/*
 * Records each request and cancel, then answers by method. Echo and hold reply before
 * route_request finishes, while sleep hands its wait to a spawned task. That task's handle stays
 * in in_flight_ under the id's JSON text until the sleep ends or cancel_request takes it out. One
 * mutex guards the lists and the map.
 */
#include "support/scripted_router.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

#include "base/json_text.hpp"
#include "serve/json_rpc.hpp"

namespace halvane::test {
namespace {

// Params that are no object, or lack ms, give a wait of 0.
long wait_ms(const nlohmann::json& params) {
  return params.is_object() ? params.value("ms", 0L) : 0L;
}

}  // namespace

void ScriptedRouter::record(std::string entry) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(entry));
}

asio::awaitable<void> ScriptedRouter::route_request(ServerContext& context, nlohmann::json id,
                                                    std::string method, nlohmann::json params) {
  record("route " + method + " " + write_json(id));
  if (method == "echo") {
    nlohmann::json result = {{"params", std::move(params)}};
    context.queue_reply(make_result_reply(std::move(id), std::move(result)));
  } else if (method == "hold") {
    const long ms = wait_ms(params);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    context.queue_reply(make_result_reply(std::move(id), {{"held", ms}}));
  } else if (method == "sleep") {
    // Made before id is moved away. JSON text keeps the number 1 and the string "1" apart.
    const std::string key = write_json(id);
    // Held until the handle is stored, so the task cannot reach its own erase first.
    std::lock_guard lock(mutex_);
    in_flight_[key] = context.spawn(sleep_task(context, std::move(id), wait_ms(params)));
  } else {
    context.queue_reply(make_error_reply(std::move(id), RpcError::method_not_found()));
  }
}

// Takes the context by value because the task runs on after route_request has returned.
asio::awaitable<void> ScriptedRouter::sleep_task(ServerContext context, nlohmann::json id,
                                                 long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    cancelled_.push_back(write_json(id));
    throw;  // the task set must swallow it without a reply
  }
  std::lock_guard lock(mutex_);
  // Erased before the reply is queued, so a cancel that follows the reply finds nothing; id must
  // still be whole here.
  in_flight_.erase(write_json(id));
  context.queue_reply(make_result_reply(std::move(id), {{"slept", ms}}));
}

void ScriptedRouter::cancel_request(ServerContext&, const nlohmann::json& params) {
  record("cancel " + write_json(params));
  // A cancel without a requestId, or for an unknown id, is recorded and otherwise ignored.
  if (!params.is_object() || !params.contains("requestId")) return;
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(write_json(params["requestId"]));
  if (it == in_flight_.end()) return;
  it->second.cancel();
  in_flight_.erase(it);
}

std::vector<std::string> ScriptedRouter::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedRouter::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace halvane::test
