#pragma once
// `doctor`: walks the saved sign-in, the token exchange and a first seat
// request with the same set-up, token source and seat client as `serve`, and
// reports each step. It stops at the first failed step.
#include <asio/awaitable.hpp>
#include <memory>

#include "app/commands.hpp"
#include "app/device_addresses.hpp"
#include "base/endpoints.hpp"
#include "platform/runtime.hpp"
#include "platform/sign_in_store.hpp"

namespace halvane {

// The command, once its certificate files were read: reads the saved sign-in
// once, reconciles the addresses with it and prints the report on standard
// output. Fails (status 1) when a step failed.
[[nodiscard]] CommandOutcome run_doctor(EndpointSettings settings, const Streams& streams);

// `start` holds the saved sign-in as read for the command and the addresses
// as reconciled with it. The report goes to `streams.out`, a line at a time.
// Gives whether every step passed.
[[nodiscard]] asio::awaitable<bool> run_doctor_steps(ReconciledStart start,
                                                     std::shared_ptr<SignInStore> store,
                                                     Runtime& runtime, const Streams& streams);

}  // namespace halvane
