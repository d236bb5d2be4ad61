#include "app/seat_connection.hpp"

#include <optional>
#include <span>

#include "base/saved_sign_in.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

// What the saved sign-in contributes: for a device sign-in, its grant and key.
struct LoadedDevice {
  DeviceGrant grant;
  SecretBytes key;
};

asio::awaitable<std::expected<std::optional<LoadedDevice>, std::string>> load_device(
    SignInStore& store, asio::thread_pool& blocking) {
  auto text = co_await run_blocking(blocking, [&store] { return store.read(); });
  if (!text) co_return Failure(std::move(text.error()));
  if (!*text) co_return std::nullopt;
  auto saved = SavedSignIn::parse((*text)->view());
  // A password sign-in, or one that cannot be read, is the token source's
  // to load (and to report) when it first needs it.
  if (!saved || !saved->is_device()) co_return std::nullopt;
  auto& device = std::get<DeviceSignIn>(saved->record);
  co_return LoadedDevice{{device.client_id, std::move(device.refresh_token)}, std::move(device.key)};
}

}  // namespace

asio::awaitable<std::expected<SeatConnection, std::string>> set_up_seat_connection(
    EndpointSettings settings, std::shared_ptr<SignInStore> store, Runtime& runtime,
    DiagnosticSink& diagnostics) {
  auto device = co_await load_device(*store, runtime.blocking_pool());
  if (!device) co_return Failure(std::move(device.error()));
  if (auto checked = check_https_addresses(settings); !checked) {
    co_return Failure(std::move(checked.error()));
  }
  auto key = generate_device_key();
  if (!key) co_return Failure(std::move(key.error()));
  auto issuer_client = build_https_client(settings.issuer_bundle, std::chrono::seconds(20));
  if (!issuer_client) co_return Failure(std::move(issuer_client.error()));
  std::optional<DeviceGrant> grant;
  if (*device) {
    auto saved_key = read_device_key(std::span((*device)->key.data(), (*device)->key.size()));
    if (!saved_key) co_return Failure(std::string(kKeyNotReadable));
    key = std::move(saved_key);
    grant = std::move((*device)->grant);
  }
  auto seat_client = build_https_client(settings.seat_bundle, std::chrono::seconds(100));
  if (!seat_client) co_return Failure(std::move(seat_client.error()));
  auto clock = std::make_shared<SystemClock>();
  auto tokens = std::make_shared<SeatTokenSource>(SeatTokenSourceParts{
      *key, settings.seat, settings.issuer, std::move(grant), std::move(settings.signin_bundle),
      std::move(store), std::move(*issuer_client), clock, &runtime.blocking_pool(),
      &diagnostics});
  auto seat = std::make_shared<SeatClient>(settings.seat, std::move(*seat_client), tokens, *key, clock);
  co_return SeatConnection{std::move(tokens), std::move(seat)};
}

}  // namespace halvane
