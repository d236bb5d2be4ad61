#pragma once
// The flows of `login`, `login --device`, `logout` and `doctor`, entered once
// their options were checked and their certificate files read.
#include <optional>

#include "lib/endpoints.hpp"
#include "main/commands.hpp"
#include "main/parse_options.hpp"
#include "platform/trust_bundle.hpp"

namespace halvane {

[[nodiscard]] CommandOutcome run_login(const ParsedOptions& options,
                                       std::optional<TrustBundle> signin_bundle,
                                       const Streams& streams);
[[nodiscard]] CommandOutcome run_login_device(const ParsedOptions& options,
                                              std::optional<TrustBundle> issuer_bundle,
                                              const Streams& streams);
[[nodiscard]] CommandOutcome run_logout(std::optional<TrustBundle> issuer_bundle,
                                        std::optional<TrustBundle> signin_bundle,
                                        const Streams& streams);
[[nodiscard]] CommandOutcome run_doctor_command(EndpointSettings settings, const Streams& streams);

}  // namespace halvane
