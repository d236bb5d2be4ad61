#pragma once
// A Router for tests of the message loop, answering by method:
//   "echo"  at once, with the result {"params": params};
//   "hold"  on the loop, after waiting params.ms milliseconds there, with
//           {"held": ms} (as initialize makes the loop wait);
//   "sleep" from a request task, after params.ms milliseconds, with
//           {"slept": ms}; cancellable through "notifications/cancelled"
//           by its id;
//   anything else: -32601 "Method not found".
// It records what it was handed and which sleeps were cancelled.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serve/router.hpp"

namespace halvane::test {

class ScriptedRouter final : public Router {
 public:
  asio::awaitable<void> route_request(ServerContext& context, nlohmann::json id, std::string method,
                                      nlohmann::json params) override;
  void cancel_request(ServerContext& context, const nlohmann::json& params) override;

  // Any thread. "route <method> <id>" and "cancel <params>", in call order.
  [[nodiscard]] std::vector<std::string> calls() const;
  // Ids (as JSON text) of sleeps stopped while waiting.
  [[nodiscard]] std::vector<std::string> cancelled() const;

 private:
  void record(std::string entry);
  asio::awaitable<void> sleep_task(ServerContext context, nlohmann::json id, long ms);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> cancelled_;
  std::map<std::string, CancelHandle> in_flight_;
};

}  // namespace halvane::test
