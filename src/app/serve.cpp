#include "app/serve.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <system_error>

#include "app/device_addresses.hpp"
#include "app/seat_connection.hpp"
#include "base/json_text.hpp"
#include "platform/allocator_tuning.hpp"
#include "platform/runtime.hpp"
#include "platform/system_sign_in_store.hpp"
#include "serve/bridge_router.hpp"
#include "serve/fd_output_sink.hpp"
#include "serve/mcp_server.hpp"
#include "serve/stdin_line_reader.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

asio::awaitable<std::expected<void, std::string>> serve_flow(EndpointSettings settings,
                                                             const Streams& streams,
                                                             Runtime& runtime) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<SignInStore> store = open_system_sign_in_store();
  // The store's answer is mostly waiting on other processes; the key and the
  // TLS set-up are made in that time instead of after it.
  auto load = load_and_reconcile(settings, *store, runtime.blocking_pool());
  auto make_parts = [&settings] { return make_seat_connection_parts(settings); };
  auto parts = run_blocking(runtime.blocking_pool(), std::move(make_parts));
  auto [start, made] = co_await (std::move(load) && std::move(parts));
  if (!start) co_return Failure(std::move(start.error()));
  const std::string seat_address = start->settings.seat;
  auto connection = set_up_seat_connection(std::move(start->settings), std::move(start->loaded),
                                           std::move(made), store, runtime, streams.err);
  if (!connection) co_return Failure(std::move(connection.error()));
  // A device sign-in's seat address is the issuer's text.
  streams.err.message("serving MCP on standard input and output, for the seat at " +
                      escape_control_characters(seat_address));
  StdinLineReader input(runtime.blocking_pool());
  auto output = std::make_shared<FdOutputSink>(runtime.blocking_pool());
  auto seat = connection->seat;
  BridgeRouter router(
      [seat](std::string method, nlohmann::json params) {
        return seat->call_seat(std::move(method), std::move(params));
      },
      streams.err);
  auto served = co_await run_mcp_server(input, std::move(output), router, runtime);
  // A renewal under way has its refresh token used up at the sign-in service
  // and its new one not yet saved: the process may not end under it.
  co_await connection->tokens->finish_renewals();
  co_return served;
}

}  // namespace

CommandOutcome run_serve(EndpointSettings settings, const Streams& streams) {
  keep_freed_heap_mapped();
  Runtime* runtime = nullptr;
  try {
    // Never destroyed: a read of standard input may still be blocked in it
    // when the server ends, and the process ends at once instead. A call's
    // own work is a signature and two small JSON texts, far less than the
    // wake-ups of handing it between threads: one thread does it all.
    runtime = new Runtime(Runtime::Tasks::kMainThread);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  auto served = runtime->run(serve_flow(std::move(settings), streams, *runtime));
  if (!served) return std::unexpected(std::move(served.error()));
  return ExitStatus::kSuccess;
}

}  // namespace halvane
