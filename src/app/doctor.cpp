/*
 * Runs three steps that depend on each other and prints each result as it comes: the saved sign-in
 * is checked, a seat token is obtained with it, and the seat is asked for its tools. run_doctor
 * opens the store and drives doctor_flow on a runtime; doctor_flow loads and reconciles, then
 * hands the result to run_doctor_steps. Two kinds of bad ending stay apart: an error from
 * doctor_flow means the walk never began, while false means that a step has already printed its
 * FAILED line.
 */
#include "app/doctor.hpp"

#include <functional>
#include <string>

#include "app/command_runtime.hpp"
#include "app/device_addresses.hpp"
#include "app/seat_connection.hpp"
#include "base/json_text.hpp"
#include "base/mcp_protocol.hpp"
#include "base/saved_sign_in.hpp"
#include "device/device_fingerprint.hpp"
#include "platform/system_sign_in_store.hpp"
#include "tokens/token_claims.hpp"

namespace halvane {
namespace {

using Print = std::function<void(std::string_view)>;

void failed(const Print& print, std::string_view message) {
  print("   FAILED: " + std::string(message));
}

// Sorts the loaded variant into nothing saved, a readable sign-in, and whatever else it can hold,
// which is reported as not readable.
bool check_saved_sign_in(const LoadedSignIn& loaded, const std::string& store_name,
                         const Print& print) {
  print("1. A saved sign-in, in " + store_name);
  if (std::holds_alternative<NothingSaved>(loaded)) {
    print("   FAILED: nobody is signed in. Run `halvane-mcp login --signin URL --key KEY`.");
    return false;
  }
  const auto* saved = std::get_if<SavedSignIn>(&loaded);
  if (saved == nullptr) {
    failed(print, kNotReadableMessage);
    return false;
  }
  if (const auto* password = std::get_if<PasswordSignIn>(&saved->record)) {
    print("   ok: signed in at " + password->signin);
  } else {
    // std::get throws when the record is neither kind, so a further kind of sign-in needs its own
    // branch before this one.
    const auto& device = std::get<DeviceSignIn>(saved->record);
    print("   ok: agent " + device.client_id + " signed in by device at " + device.issuer +
          ", for " + device.resource + " (fingerprint " + show_fingerprint(device.fingerprint) +
          ")");
  }
  return true;
}

// Adds to `count` without resetting it, so the caller passes zero. Entries without a string name
// are neither listed nor counted: names "a" and "b" with an empty object between them give "a, b"
// and 2.
std::string tool_names(const nlohmann::json& result, std::size_t& count) {
  std::string names;
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return names;
  for (const auto& tool : *tools) {
    const auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (name == tool.end() || !name->is_string()) continue;
    // The test sees the count before this name, so the first name gets no separator.
    if (count++ > 0) names += ", ";
    names += name->get<std::string>();
  }
  return names;
}

// A store that cannot be read, or addresses that do not fit the saved
// sign-in, end the command before the walk.
asio::awaitable<std::expected<bool, std::string>> doctor_flow(EndpointSettings settings,
                                                              std::shared_ptr<SignInStore> store,
                                                              Runtime& runtime,
                                                              const Streams& streams) {
  auto start = co_await load_and_reconcile(std::move(settings), *store, runtime.blocking_pool());
  if (!start) co_return std::unexpected(std::move(start.error()));
  co_return co_await run_doctor_steps(std::move(*start), store, runtime, streams);
}

}  // namespace

asio::awaitable<bool> run_doctor_steps(ReconciledStart start, std::shared_ptr<SignInStore> store,
                                       Runtime& runtime, const Streams& streams) {
  // Report lines carry the peers' words (tool names, refusals): shown to a
  // person, their control characters are escaped.
  const Print print = [&streams](std::string_view line) {
    streams.out.line(escape_control_characters(line));
  };
  if (!check_saved_sign_in(start.loaded, store->name(), print)) co_return false;
  // Copied now because start.settings is moved from below, while step 2 still prints both
  // addresses.
  const std::string seat = start.settings.seat;
  const std::string issuer = start.settings.issuer;
  auto parts = make_seat_connection_parts(start.settings);
  auto connection = set_up_seat_connection(std::move(start.settings), std::move(start.loaded),
                                           std::move(parts), store, runtime, streams.err);
  // A set-up failure is printed under step 1, as the heading of step 2 has not been written yet.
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
  // Claims that cannot be described do not fail the step; only the words in the brackets change.
  const auto claims = describe_token_claims(*token, SystemClock().now_seconds());
  print("   ok: a seat token (" + claims.value_or("its contents were not readable") + ")");
  print("3. Asking the seat for its tools");
  auto tools =
      co_await connection->seat->call_seat(std::string(mcp::kToolsList), nlohmann::json::object());
  if (!tools) {
    failed(print, tools.error().message);
    co_return false;
  }
  std::size_t count = 0;
  // Must run before the line is built, since it fills `count`. An empty list still passes: only a
  // failed call fails this step.
  const std::string names = tool_names(*tools, count);
  print("   ok: " + std::to_string(count) + " tools in your plan: " + names);
  co_return true;
}

CommandOutcome run_doctor(EndpointSettings settings, const Streams& streams) {
  auto store = open_system_sign_in_store();
  auto passed = with_runtime(
      [&](Runtime& runtime) { return doctor_flow(std::move(settings), store, runtime, streams); });
  // The outer error is with_runtime's and the inner one doctor_flow's; both go back as messages. A
  // failed step gives only the status, because its message is already in the report.
  if (!passed) return std::unexpected(std::move(passed.error()));
  if (!*passed) return std::unexpected(std::move(passed->error()));
  return **passed ? ExitStatus::kSuccess : ExitStatus::kFailure;
}

}  // namespace halvane
