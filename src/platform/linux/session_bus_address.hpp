#pragma once
// The user's bus as the address use_user_session_bus gives libsecret.
#include <optional>
#include <string>

namespace halvane {

// From DBUS_SESSION_BUS_ADDRESS's value (null when unset) and the user's
// runtime directory: none when the variable already says, or when there is
// no socket `bus` in the directory.
[[nodiscard]] std::optional<std::string> user_session_bus_address(
    const char* session_bus_address, const std::optional<std::string>& runtime_directory);

}  // namespace halvane
