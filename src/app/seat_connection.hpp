#pragma once
// Everything talking to the seat takes, built once per run of `serve` or
// `doctor`: the token source and the seat client that uses it.
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "device/device_key.hpp"
#include "platform/diagnostics.hpp"
#include "base/endpoints.hpp"
#include "platform/sign_in_store.hpp"
#include "platform/runtime.hpp"
#include "seat/seat_client.hpp"
#include "tokens/seat_token_source.hpp"

namespace halvane {

struct SeatConnection {
  std::shared_ptr<SeatTokenSource> tokens;
  std::shared_ptr<SeatClient> seat;
};

// The steps after the certificate files are read and the addresses reconciled
// with a saved device sign-in: load the saved sign-in, check the addresses
// (the issuer is stored without trailing "/"), make a fresh key, the issuer
// client (20 s), the saved device key for a device sign-in, and the seat
// client (100 s). `settings` holds the reconciled seat and issuer addresses.
// The store is read on the runtime's blocking pool. The token source writes
// its standard-error line to `diagnostics`, which must outlive it.
[[nodiscard]] asio::awaitable<std::expected<SeatConnection, std::string>> set_up_seat_connection(
    EndpointSettings settings, std::shared_ptr<SignInStore> store, Runtime& runtime,
    DiagnosticSink& diagnostics);

}  // namespace halvane
