#pragma once
// Everything talking to the seat takes, built once per run of `serve` or
// `doctor`: the token source and the seat client that uses it.
#include <expected>
#include <memory>
#include <string>

#include "base/endpoints.hpp"
#include "base/saved_sign_in.hpp"
#include "device/device_key.hpp"
#include "platform/diagnostics.hpp"
#include "platform/https_client.hpp"
#include "platform/runtime.hpp"
#include "platform/sign_in_store.hpp"
#include "seat/seat_client.hpp"
#include "tokens/seat_token_source.hpp"

namespace halvane {

struct SeatConnection {
  std::shared_ptr<SeatTokenSource> tokens;
  std::shared_ptr<SeatClient> seat;
};

// What the set-up makes from the certificate files alone: a fresh key, the
// issuer client (20 s) and the seat client (100 s). Each failure is kept, to
// be reported at its own step. It needs nothing from the saved sign-in, so
// `serve` makes it while the credential store is read.
struct SeatConnectionParts {
  std::expected<DeviceKeyPtr, std::string> key;
  std::expected<HttpsClient, std::string> issuer_client;
  std::expected<HttpsClient, std::string> seat_client;
};
[[nodiscard]] SeatConnectionParts make_seat_connection_parts(const EndpointSettings& settings);

// The steps after the certificate files are read and the addresses reconciled
// with the saved sign-in, which `loaded` holds as read for the command: check
// the addresses (the issuer is stored without trailing "/"), then take in
// turn the fresh key, the issuer client, the saved device key and grant for a
// device sign-in, and the seat client. `settings` holds the reconciled seat
// and issuer addresses. A password sign-in (or none, or an unreadable one) is
// left to the token source, which loads it again at each renewal, under the
// sign-in lock, and reports what it finds there. The token source writes its
// standard-error line to `diagnostics`, which must outlive it.
[[nodiscard]] std::expected<SeatConnection, std::string> set_up_seat_connection(
    EndpointSettings settings, LoadedSignIn loaded, SeatConnectionParts parts,
    std::shared_ptr<SignInStore> store, Runtime& runtime, DiagnosticSink& diagnostics);

}  // namespace halvane
