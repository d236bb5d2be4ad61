/*
 * Signs this machine in by a device authorization grant and saves the result. run_login_device
 * opens the store and runs the coroutine run_device_login, which finds the issuer's endpoints,
 * makes a key and a fingerprint, obtains a code, shows it, polls and then saves. Each step ends
 * the flow with its own message at the first failure, so the store is written only after a
 * confirmation.
 */
#include "app/login_device.hpp"

#include "app/command_runtime.hpp"
#include "base/client_settings.hpp"
#include "base/endpoints.hpp"
#include "base/json_text.hpp"
#include "base/saved_sign_in.hpp"
#include "device/device_fingerprint.hpp"
#include "device/device_key.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/sign_in_lock.hpp"
#include "platform/system_sign_in_store.hpp"
#include "tokens/device_authorization.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

void show_instructions(const DeviceLoginSettings& settings, const DeviceCode& code,
                       const std::string& fingerprint) {
  std::string text = "\nTo connect this agent, its person opens this link:\n\n    ";
  // The link and the code are the issuer's text, shown to a person.
  text += escape_control_characters(code.link);
  text += "\n\nThe page shows the code " +
          escape_control_characters(show_user_code(code.user_code)) +
          " and this machine's fingerprint " + show_fingerprint(fingerprint) + ".\n";
  // Seconds are rounded up to whole minutes: 61 gives (61 + 59) / 60 = 2, and 600 gives 659 / 60 =
  // 10.
  text += "Read the code aloud on the onboarding call. It is good for " +
          std::to_string((code.expires_in + 59) / 60) + " minutes.\n";
  text += "Waiting for it to be confirmed\xE2\x80\xA6\n";
  // settings.show is null by default and is used here without a check, so the caller must have set
  // it.
  settings.show->write(text);
}

}  // namespace

// The size test runs first, so code[4] is read only when it exists. UTF-8 continuation bytes have
// 10 as their top two bits: a fifth byte of 0xA9 gives 0xA9 & 0xC0 = 0x80, and the code is
// returned whole.
std::string show_user_code(std::string_view code) {
  // A fifth byte inside a multi-byte character cannot be split there.
  if (code.size() != 8 || (static_cast<unsigned char>(code[4]) & 0xC0u) == 0x80u) {
    return std::string(code);
  }
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

asio::awaitable<std::expected<std::string, std::string>> run_device_login(
    DeviceLoginSettings settings, SignInStore& store, asio::thread_pool& blocking) {
  const SystemClock clock;
  auto issuer = device_issuer_address(settings.issuer);
  if (!issuer) co_return Failure(std::move(issuer.error()));
  auto client = build_client(settings.issuer_bundle, kIssuerClient);
  if (!client) co_return Failure(std::move(client.error()));
  auto endpoints = co_await fetch_device_endpoints(*client, *issuer);
  if (!endpoints) co_return Failure(std::move(endpoints.error()));
  // The key is made before the code is requested because the party that requests and polls carries
  // it; the same key is saved below.
  auto key = generate_device_key();
  if (!key) co_return Failure(std::move(key.error()));
  auto fingerprint = make_device_fingerprint();
  if (!fingerprint) co_return Failure(std::move(fingerprint.error()));
  DeviceSignInParty party{*client, **key, clock, settings.client, std::nullopt};
  auto code = co_await ask_for_device_code(party, *endpoints, *fingerprint);
  if (!code) co_return Failure(std::move(code.error()));
  show_instructions(settings, *code, *fingerprint);
  auto confirmed = co_await poll_until_confirmed(party, *endpoints, *code);
  if (!confirmed) co_return Failure(std::move(confirmed.error()));
  // The resource is copied, not moved, because it is returned after the save. The private key goes
  // into the record because set_up_seat_connection reads it back from there for later runs.
  SavedSignIn saved{DeviceSignIn{*issuer, settings.client, confirmed->resource,
                                 std::move(confirmed->refresh_token), (*key)->pkcs8(),
                                 *fingerprint}};
  // A renewal elsewhere that loaded the earlier sign-in saves before this
  // write, never over it. Captured by reference only: see the g++ 12 rule in
  // platform/runtime.hpp.
  [[maybe_unused]] const auto held =
      co_await run_blocking(blocking, [&store] { return hold_sign_in_lock(store.lock_place()); });
  // Capturing saved by reference works because this coroutine's frame stays alive until the
  // awaited write has finished.
  auto written = co_await run_blocking(
      blocking, [&store, &saved] { return save_saved_sign_in(store, saved); });
  if (!written) co_return Failure(std::move(written.error()));
  co_return confirmed->resource;
}

CommandOutcome run_login_device(const ParsedOptions& options,
                                std::optional<TrustBundle> issuer_bundle, const Streams& streams) {
  auto store = open_system_sign_in_store();
  // Checked before the flow starts, so that an unusable store ends the command before anyone is
  // asked to confirm a code.
  if (auto usable = check_store_usable(*store); !usable)
    return std::unexpected(std::move(usable.error()));
  // Both options are dereferenced unchecked: they must have been found present before this
  // function is called.
  DeviceLoginSettings settings{std::string(*options.find("--issuer")),
                               std::string(*options.find("--client")), std::move(issuer_bundle),
                               &streams.err};
  auto ran = with_runtime([&](Runtime& runtime) {
    return run_device_login(std::move(settings), *store, runtime.blocking_pool());
  });
  // Two layers can fail: the outer result is the runtime's, the inner one is the flow's own
  // message.
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!*ran) return std::unexpected(std::move(ran->error()));
  streams.err.line("Confirmed. This agent is signed in for " + escape_control_characters(**ran) +
                   ". The refresh token and its key are in " + store->name() +
                   "; nothing was written anywhere else.");
  return ExitStatus::kSuccess;
}

}  // namespace halvane
