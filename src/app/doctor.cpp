#include "app/doctor.hpp"

#include <functional>
#include <string>

#include "app/command_runtime.hpp"
#include "app/device_addresses.hpp"

#include "device/device_fingerprint.hpp"
#include "base/saved_sign_in.hpp"
#include "platform/system_sign_in_store.hpp"
#include "app/seat_connection.hpp"
#include "tokens/token_claims.hpp"

namespace halvane {
namespace {

using Print = std::function<void(std::string_view)>;

void failed(const Print& print, std::string_view message) {
  print("   FAILED: " + std::string(message));
}

asio::awaitable<bool> check_saved_sign_in(SignInStore& store, Runtime& runtime,
                                          const Print& print) {
  print("1. A saved sign-in, in " + store.name());
  auto text = co_await run_blocking(runtime.blocking_pool(), [&store] { return store.read(); });
  if (!text) {
    failed(print, text.error());
    co_return false;
  }
  if (!*text) {
    print("   FAILED: nobody is signed in. Run `halvane-mcp login --signin URL --key KEY`.");
    co_return false;
  }
  auto saved = SavedSignIn::parse((*text)->view());
  if (!saved) {
    failed(print, saved.error());
    co_return false;
  }
  if (const auto* password = std::get_if<PasswordSignIn>(&saved->record)) {
    print("   ok: signed in at " + password->signin);
  } else {
    const auto& device = std::get<DeviceSignIn>(saved->record);
    print("   ok: agent " + device.client_id + " signed in by device at " + device.issuer +
          ", for " + device.resource + " (fingerprint " + show_fingerprint(device.fingerprint) +
          ")");
  }
  co_return true;
}

std::string tool_names(const nlohmann::json& result, std::size_t& count) {
  std::string names;
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return names;
  for (const auto& tool : *tools) {
    const auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (name == tool.end() || !name->is_string()) continue;
    if (count++ > 0) names += ", ";
    names += name->get<std::string>();
  }
  return names;
}

}  // namespace

asio::awaitable<bool> run_doctor_steps(EndpointSettings settings, std::shared_ptr<SignInStore> store,
                                 Runtime& runtime, const Streams& streams) {
  const Print print = [&streams](std::string_view line) { streams.out.line(line); };
  if (!co_await check_saved_sign_in(*store, runtime, print)) co_return false;
  const std::string seat = settings.seat;
  const std::string issuer = settings.issuer;
  auto connection = co_await set_up_seat_connection(settings, store, runtime, streams.err);
  if (!connection) {
    failed(print, connection.error());
    co_return false;
  }
  print("2. Renewing the sign-in, and trading it at " + issuer + " for a token for " + seat);
  auto token = co_await connection->tokens->get_seat_token();
  if (!token) {
    failed(print, token.error().message);
    co_return false;
  }
  const auto claims = describe_token_claims(*token, SystemClock().now_seconds());
  print("   ok: a seat token (" + claims.value_or("its contents were not readable") + ")");
  print("3. Asking the seat for its tools");
  auto tools = co_await connection->seat->call_seat("tools/list", nlohmann::json::object());
  if (!tools) {
    failed(print, tools.error().message);
    co_return false;
  }
  std::size_t count = 0;
  const std::string names = tool_names(*tools, count);
  print("   ok: " + std::to_string(count) + " tools in your plan: " + names);
  co_return true;
}

CommandOutcome run_doctor(EndpointSettings settings, const Streams& streams) {
  auto store = open_system_sign_in_store();
  auto reconciled = reconcile_device_addresses(settings.seat, settings.issuer, *store);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  settings.seat = reconciled->seat;
  settings.issuer = reconciled->issuer;
  auto passed = with_runtime([&](Runtime& runtime) {
    return run_doctor_steps(std::move(settings), store, runtime, streams);
  });
  if (!passed) return std::unexpected(std::move(passed.error()));
  return *passed ? ExitStatus::kSuccess : ExitStatus::kFailure;
}

}  // namespace halvane
