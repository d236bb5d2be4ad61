/*
 * Picks a command from the process arguments by a fixed table and holds the front ends that stand
 * between the parsed options and the command's flow. choose_command gives back a table row and the
 * arguments left over; run_command_line parses those against the row's options and then calls the
 * row's front end. A front end checks required options where it has them, reads the certificate
 * files and moves the results into the flow. The first failure becomes the command's message and
 * the flow is not entered. No state is shared between these steps.
 */
#include "app/commands.hpp"

#include <initializer_list>

#include "app/doctor.hpp"
#include "app/login.hpp"
#include "app/login_device.hpp"
#include "app/logout.hpp"
#include "app/serve.hpp"
#include "app/trust_file.hpp"
#include "base/endpoints.hpp"
#include "platform/trust_bundle.hpp"

namespace halvane {
namespace {

// "{option} is required" for the first of `names` that is absent; a present
// option with an empty value counts as given.
std::expected<void, std::string> require_options(const ParsedOptions& options,
                                                 std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // The order of `names` decides the message: `login` with neither option reports only "--signin
    // is required".
    if (!options.find(name)) return std::unexpected(std::string(name) + " is required");
  }
  return {};
}

// The certificate file named by `option`, when the option was given.
std::expected<std::optional<TrustBundle>, std::string> read_trust_option(
    const ParsedOptions& options, std::string_view option) {
  auto path = options.find(option);
  // An absent option is a success holding an empty optional, so callers can tell "no file given"
  // from a file that failed to read, which comes back as the error.
  if (!path) return std::optional<TrustBundle>();
  auto bundle = read_trust_file(option, *path);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return std::optional<TrustBundle>(std::move(*bundle));
}

// --seat and --issuer as serve and doctor take them, and their three
// certificate files, read in the order seat, issuer, sign-in.
std::expected<EndpointSettings, std::string> read_endpoint_inputs(const ParsedOptions& options) {
  EndpointSettings inputs;
  // A missing address is no error here. It becomes "", which reconcile_addresses takes as not
  // given and may fill from a saved device sign-in.
  inputs.seat = options.find_non_empty("--seat").value_or("");
  inputs.issuer = options.find_non_empty("--issuer").value_or("");
  auto seat_trust = read_trust_option(options, "--seat-cert");
  if (!seat_trust) return std::unexpected(std::move(seat_trust.error()));
  auto issuer_trust = read_trust_option(options, "--issuer-cert");
  if (!issuer_trust) return std::unexpected(std::move(issuer_trust.error()));
  auto signin_trust = read_trust_option(options, "--signin-cert");
  if (!signin_trust) return std::unexpected(std::move(signin_trust.error()));
  // The bundles are moved in only after all three reads succeeded, so a failure never hands on
  // half-filled settings.
  inputs.seat_bundle = std::move(*seat_trust);
  inputs.issuer_bundle = std::move(*issuer_trust);
  inputs.signin_bundle = std::move(*signin_trust);
  return inputs;
}

// Required options come before the file read, so a missing --key is reported even when
// --signin-cert names a bad file.
CommandOutcome login_front_end(const ParsedOptions& options, const Streams& streams) {
  if (auto given = require_options(options, {"--signin", "--key"}); !given) {
    return std::unexpected(std::move(given.error()));
  }
  auto signin_trust = read_trust_option(options, "--signin-cert");
  if (!signin_trust) return std::unexpected(std::move(signin_trust.error()));
  return run_login(options, std::move(*signin_trust), streams);
}

// "--device" itself is not among `options`: choose_command has already taken it off the arguments.
CommandOutcome device_login_front_end(const ParsedOptions& options, const Streams& streams) {
  if (auto given = require_options(options, {"--issuer", "--client"}); !given) {
    return std::unexpected(std::move(given.error()));
  }
  auto issuer_trust = read_trust_option(options, "--issuer-cert");
  if (!issuer_trust) return std::unexpected(std::move(issuer_trust.error()));
  return run_login_device(options, std::move(*issuer_trust), streams);
}

// Nothing is required here. Both bundles have the same type, so swapping them in the call to
// run_logout would compile without complaint.
CommandOutcome logout_front_end(const ParsedOptions& options, const Streams& streams) {
  auto issuer_trust = read_trust_option(options, "--issuer-cert");
  if (!issuer_trust) return std::unexpected(std::move(issuer_trust.error()));
  auto signin_trust = read_trust_option(options, "--signin-cert");
  if (!signin_trust) return std::unexpected(std::move(signin_trust.error()));
  return run_logout(std::move(*issuer_trust), std::move(*signin_trust), streams);
}

// Has no require_options call, because whether --seat and --issuer may be left out depends on the
// saved sign-in, which is not read yet.
CommandOutcome serve_front_end(const ParsedOptions& options, const Streams& streams) {
  auto inputs = read_endpoint_inputs(options);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return run_serve(std::move(*inputs), streams);
}

CommandOutcome doctor_front_end(const ParsedOptions& options, const Streams& streams) {
  auto inputs = read_endpoint_inputs(options);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return run_doctor(std::move(*inputs), streams);
}

// These tables are what parse_options is given for each command, so an option that a front end
// looks up belongs in its table as well.
constexpr std::string_view kLoginOptions[] = {"--signin", "--key", "--signin-cert"};
constexpr std::string_view kDeviceLoginOptions[] = {"--issuer", "--client", "--issuer-cert"};
constexpr std::string_view kLogoutOptions[] = {"--signin-cert", "--issuer-cert"};
constexpr std::string_view kServeOptions[] = {"--seat", "--issuer", "--seat-cert", "--issuer-cert",
                                              "--signin-cert"};

// A variant with a flag comes before the plain command of the same word.
constexpr CommandSpec kCommands[] = {
    {"login", "--device", kDeviceLoginOptions, device_login_front_end},
    {"login", "", kLoginOptions, login_front_end},
    {"logout", "", kLogoutOptions, logout_front_end},
    {"serve", "", kServeOptions, serve_front_end},
    {"doctor", "", kServeOptions, doctor_front_end},
};

}  // namespace

// `login --device --issuer X` takes the flagged row and leaves `--issuer X`. In `login --issuer X
// --device` the flag is not second, so the plain row is taken and "--device" stays in `rest`. The
// result points into kCommands and views the caller's `args`, which must outlive it.
std::optional<ChosenCommand> choose_command(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  auto rest = args.subspan(1);
  for (const CommandSpec& spec : kCommands) {
    if (args.front() != spec.word) continue;
    // An empty flag matches whatever follows, so a plain row placed first would hide its flagged
    // variant.
    if (spec.flag.empty()) return ChosenCommand{&spec, rest};
    if (!rest.empty() && rest.front() == spec.flag) return ChosenCommand{&spec, rest.subspan(1)};
  }
  return std::nullopt;
}

}  // namespace halvane
