/*
 * Runs the sign-in commands from their options to an exit status. Each opens the system's sign-in
 * store, gathers what its flow needs and drives that coroutine to its end through with_runtime().
 * Failures travel back as text in the outcome, and nothing here prints them. Login and logout
 * write to the error stream, while the doctor's lines go to the output stream. Both logins probe
 * the store before they start their flow.
 */
#include "main/sign_in_commands.hpp"

#include <memory>
#include <ostream>
#include <system_error>

#include "device/device_login.hpp"
#include "lib/device_addresses.hpp"
#include "lib/doctor.hpp"
#include "lib/json_text.hpp"
#include "lib/password_login.hpp"
#include "platform/runtime.hpp"
#include "platform/system_sign_in_store.hpp"
#include "platform/terminal.hpp"

namespace halvane {
namespace {

// Builds the command's runtime and drives `flow` on it; a runtime that
// cannot be built fails with the system's text.
template <typename Flow,
          typename T = typename std::invoke_result_t<Flow&, Runtime&>::value_type>
std::expected<T, std::string> with_runtime(Flow flow) {
  // Declared outside the try so that it outlives the flow, and so that the catch covers its
  // construction alone: what the flow throws is not turned into text here.
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return runtime->run(flow(*runtime));
}

// One read whose content is ignored: whether the store can be used at all.
std::expected<void, std::string> try_store(SignInStore& store) {
  auto read = store.read();
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// Flattens two layers of failure: the outer error means the runtime could not be built, the inner
// one that the flow itself failed.
CommandOutcome finish(std::expected<std::expected<std::string, std::string>, std::string> ran,
                      const Streams& streams) {
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!*ran) return std::unexpected(std::move(ran->error()));
  streams.err << **ran << std::endl;
  return ExitStatus::kSuccess;
}

}  // namespace

CommandOutcome run_login(const ParsedOptions& options, std::optional<TrustBundle> signin_bundle,
                         const Streams& streams) {
  auto store = open_system_sign_in_store();
  // Comes before the prompts, so a store that cannot be read ends the command before a password is
  // typed.
  if (auto usable = try_store(*store); !usable) return std::unexpected(std::move(usable.error()));
  if (!stdin_is_terminal()) {
    return std::unexpected(
        std::string("login reads the email address and password from a terminal, and this is not one"));
  }
  // Flushed because the prompt has no newline and must show before the read blocks.
  streams.err << "Email: " << std::flush;
  auto email = read_stdin_line();
  if (!email) return std::unexpected(std::move(email.error()));
  auto password = read_password("Password: ");
  if (!password) return std::unexpected(std::move(password.error()));
  // The options must already hold --signin and --key: both lookups are dereferenced as they are.
  PasswordLogin login{std::string(*options.find("--signin")), std::string(*options.find("--key")),
                      std::move(signin_bundle), std::string(trim_unicode_space(*email)),
                      std::move(*password)};
  return finish(with_runtime([&](Runtime& runtime) {
                  return run_password_login(std::move(login), *store, runtime.blocking_pool());
                }),
                streams);
}

CommandOutcome run_login_device(const ParsedOptions& options,
                                std::optional<TrustBundle> issuer_bundle, const Streams& streams) {
  auto store = open_system_sign_in_store();
  if (auto usable = try_store(*store); !usable) return std::unexpected(std::move(usable.error()));
  // Needs --issuer and --client to be present. The callback prints the flow's messages while it
  // runs and flushes each, so `streams` must outlive the flow.
  DeviceLoginSettings settings{std::string(*options.find("--issuer")),
                               std::string(*options.find("--client")), std::move(issuer_bundle),
                               [&streams](std::string_view text) { streams.err << text << std::flush; },
                               nullptr};
  auto ran = with_runtime([&](Runtime& runtime) {
    return run_device_login(std::move(settings), *store, runtime.blocking_pool());
  });
  // Unwrapped here rather than by finish(), because the flow gives only a value to put into the
  // sentence below, not a whole line.
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!*ran) return std::unexpected(std::move(ran->error()));
  streams.err << "Confirmed. This agent is signed in for " << **ran
              << ". The refresh token and its key are in " << store->name()
              << "; nothing was written anywhere else." << std::endl;
  return ExitStatus::kSuccess;
}

CommandOutcome run_logout(std::optional<TrustBundle> issuer_bundle,
                          std::optional<TrustBundle> signin_bundle, const Streams& streams) {
  // No probe as in the logins: a store failure comes back as the flow's own message.
  auto store = open_system_sign_in_store();
  LogoutSettings settings{std::move(issuer_bundle), std::move(signin_bundle)};
  return finish(with_runtime([&](Runtime& runtime) {
                  return halvane::run_logout(std::move(settings), *store, runtime.blocking_pool());
                }),
                streams);
}

CommandOutcome run_doctor_command(EndpointSettings settings, const Streams& streams) {
  auto store = open_system_sign_in_store();
  // Comes before `settings` is moved into the flow, which then sees the reconciled addresses
  // instead of the given ones.
  auto reconciled = reconcile_device_addresses(settings.seat, settings.issuer, *store);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  settings.seat = reconciled->seat;
  settings.issuer = reconciled->issuer;
  auto passed = with_runtime([&](Runtime& runtime) {
    return run_doctor(std::move(settings), store, runtime,
                      [&streams](std::string_view line) { streams.out << line << std::endl; });
  });
  if (!passed) return std::unexpected(std::move(passed.error()));
  // A run that ends with a negative result is no error: it gives kFailure without a text. The
  // error above means that the checks never ran.
  return *passed ? ExitStatus::kSuccess : ExitStatus::kFailure;
}

}  // namespace halvane
