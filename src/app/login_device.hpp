#pragma once
// `login --device`: the OAuth device authorization grant. Asks the issuer for
// a code, shows its person a link and the code, polls until they confirm,
// refuse or the code runs out, and saves the device sign-in with its new key.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/parse_options.hpp"
#include "platform/diagnostics.hpp"
#include "platform/sign_in_store.hpp"
#include "platform/trust_bundle.hpp"

namespace halvane {

// The command, once its options were checked and its certificate file read.
[[nodiscard]] CommandOutcome run_login_device(const ParsedOptions& options,
                                              std::optional<TrustBundle> issuer_bundle,
                                              const Streams& streams);

struct DeviceLoginSettings {
  std::string issuer;  // the --issuer value as typed
  std::string client;  // the --client value
  std::optional<TrustBundle> issuer_bundle;
  // Where the text for the person goes (standard error in the program); it
  // must outlive the flow.
  DiagnosticSink* show = nullptr;
};

// Gives the seat address of the new device sign-in, or a message. Nothing is
// written to the store unless the person confirmed.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_device_login(
    DeviceLoginSettings settings, SignInStore& store, asio::thread_pool& blocking);

// The user code as shown: "ABCD-1234" for exactly 8 bytes, else as it is.
[[nodiscard]] std::string show_user_code(std::string_view code);

}  // namespace halvane
