/*
 * Settles which seat and issuer a command will use, from the option values and the saved sign-in.
 * load_and_reconcile reads the store, passes the device part, if there is one, to
 * reconcile_addresses, and writes the settled addresses back into the settings. It returns them
 * together with the loaded sign-in, so later steps need no second read.
 */
#include "app/device_addresses.hpp"

#include "platform/runtime.hpp"

namespace halvane {
namespace {

std::string required_message(std::string_view option) {
  std::string m(option);
  m += " is required (it comes by itself only after `halvane-mcp login --device`)";
  return m;
}

// A given value must name the saved one; a missing one takes it.
std::expected<std::string, std::string> settle(std::string_view option, std::string_view given,
                                               const std::string& saved) {
  if (given.empty()) return saved;
  // Only trailing slashes are forgiven: "seat/" agrees with a saved "seat", while "Seat" does not.
  if (trim_trailing_slashes(given) != trim_trailing_slashes(saved)) {
    std::string m(option);
    m.append(" ").append(given).append(": this agent's device sign-in is for ").append(saved);
    m.append("; leave ").append(option).append(" out or sign in again");
    return std::unexpected(std::move(m));
  }
  // The caller's own spelling is kept, so a given "seat/" stays "seat/" even when "seat" was
  // saved.
  return std::string(given);
}

}  // namespace

std::expected<SeatAndIssuer, std::string> reconcile_addresses(std::string_view seat,
                                                              std::string_view issuer,
                                                              const DeviceSignIn* device) {
  if (!device) {
    // With both missing, only --seat is reported.
    if (seat.empty()) return std::unexpected(required_message("--seat"));
    if (issuer.empty()) return std::unexpected(required_message("--issuer"));
    return SeatAndIssuer{std::string(seat), std::string(issuer)};
  }
  auto settled_seat = settle("--seat", seat, device->resource);
  if (!settled_seat) return std::unexpected(std::move(settled_seat.error()));
  auto settled_issuer = settle("--issuer", issuer, device->issuer);
  if (!settled_issuer) return std::unexpected(std::move(settled_issuer.error()));
  return SeatAndIssuer{std::move(*settled_seat), std::move(*settled_issuer)};
}

asio::awaitable<std::expected<ReconciledStart, std::string>> load_and_reconcile(
    EndpointSettings settings, SignInStore& store, asio::thread_pool& blocking) {
  // The lambda and the coroutine hold `store` by reference, so it must live until this coroutine
  // has finished.
  auto loaded = co_await run_blocking(blocking, [&store] { return load_saved_sign_in(store); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The result owns its strings, so nothing still depends on the device pointer when `loaded` is
  // moved out below.
  auto addresses = reconcile_addresses(settings.seat, settings.issuer, saved_device(*loaded));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  settings.seat = std::move(addresses->seat);
  settings.issuer = std::move(addresses->issuer);
  co_return ReconciledStart{std::move(settings), std::move(*loaded)};
}

}  // namespace halvane
