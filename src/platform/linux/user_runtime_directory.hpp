#pragma once
// The user's runtime directory: where this user's session bus listens and
// where this user's processes meet for the sign-in lock. Hosts that start the
// program with a short environment leave XDG_RUNTIME_DIR out, so the place a
// login session gives every user, /run/user/<uid>, stands in for it, as the
// session bus's own client libraries do; but only when it is this user's
// alone, so that nobody else can put a bus or a lock file where ours belong.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace halvane {

inline constexpr std::string_view kPerUserRuntimeRoot = "/run/user";

// From this process's environment and user.
[[nodiscard]] std::optional<std::string> user_runtime_directory();

// The same choice from what it is made of: XDG_RUNTIME_DIR's value (null when
// unset; an empty or relative value names no place and counts as unset), the
// folder that holds the per-user directories, and the user.
[[nodiscard]] std::optional<std::string> user_runtime_directory(const char* xdg_runtime_dir,
                                                                std::string_view per_user_root,
                                                                uid_t user);

}  // namespace halvane
