/*
 * Returns an absolute XDG_RUNTIME_DIR as it stands; otherwise builds the per-user path, such as
 * /run/user/1000 for uid 1000, and gives it only if it passes the ownership and mode checks.
 */
#include "platform/linux/user_runtime_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace halvane {

std::optional<std::string> user_runtime_directory() {
  return user_runtime_directory(std::getenv("XDG_RUNTIME_DIR"), kPerUserRuntimeRoot, ::geteuid());
}

std::optional<std::string> user_runtime_directory(const char* xdg_runtime_dir,
                                                  std::string_view per_user_root, uid_t user) {
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') return std::string(xdg_runtime_dir);
  std::string dir(per_user_root);
  dir += '/';
  dir += std::to_string(user);
  // lstat: a link there could point anywhere, and is nobody's runtime directory.
  struct stat st {};
  // The mask keeps the setuid, setgid and sticky bits too, so only exactly 0700 passes; 0750 and
  // 1700 are both refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user ||
      (st.st_mode & 07777) != S_IRWXU) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace halvane
