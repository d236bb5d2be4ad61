/*
 * Builds the token source and the seat client that draws on it. Fallible parts are made first,
 * with their failures kept; set_up_seat_connection then reports them in a fixed order and joins
 * the parts with the saved sign-in.
 */
#include "app/seat_connection.hpp"

#include <optional>
#include <span>

#include "base/client_settings.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

}  // namespace

SeatConnectionParts make_seat_connection_parts(const EndpointSettings& settings) {
  return SeatConnectionParts{generate_device_key(),
                             build_client(settings.issuer_bundle, kIssuerClient),
                             build_client(settings.seat_bundle, kSeatClient)};
}

std::expected<SeatConnection, std::string> set_up_seat_connection(
    EndpointSettings settings, LoadedSignIn loaded, SeatConnectionParts parts,
    std::shared_ptr<SignInStore> store, Runtime& runtime, DiagnosticSink& diagnostics) {
  // Comes before the token source is built because it also strips trailing slashes from
  // settings.issuer, which is handed over below.
  if (auto checked = check_https_addresses(settings); !checked) {
    return Failure(std::move(checked.error()));
  }
  auto& key = parts.key;
  if (!key) return Failure(std::move(key.error()));
  auto& issuer_client = parts.issuer_client;
  if (!issuer_client) return Failure(std::move(issuer_client.error()));
  std::optional<DeviceSignIn> grant;
  // A password sign-in is loaded again at each renewal, under the sign-in lock.
  if (DeviceSignIn* device = saved_device(loaded)) {
    // The key is read before the record is moved into grant. It replaces the fresh key, so both
    // objects below use the one saved with the grant.
    auto saved_key = read_device_key(std::span(device->key.data(), device->key.size()));
    if (!saved_key) return Failure(std::string(kKeyNotReadable));
    key = std::move(saved_key);
    grant = std::move(*device);
  }
  auto& seat_client = parts.seat_client;
  if (!seat_client) return Failure(std::move(seat_client.error()));
  auto clock = std::make_shared<SystemClock>();
  // The key, seat address and clock are not moved here because the seat client needs them next.
  auto tokens = std::make_shared<SeatTokenSource>(SeatTokenSourceParts{
      *key, settings.seat, settings.issuer, std::move(grant), std::move(settings.signin_bundle),
      std::move(store), std::move(*issuer_client), clock, &runtime.blocking_pool(), &diagnostics,
      runtime.worker_executor()});
  auto seat =
      std::make_shared<SeatClient>(settings.seat, std::move(*seat_client), tokens, *key, clock);
  return SeatConnection{std::move(tokens), std::move(seat)};
}

}  // namespace halvane
