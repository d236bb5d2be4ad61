#include "platform/session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/linux/session_bus_address.hpp"
#include "platform/linux/user_runtime_directory.hpp"

namespace halvane {
namespace {

struct GFree {
  void operator()(gchar* p) const noexcept { g_free(p); }
};

}  // namespace

std::optional<std::string> user_session_bus_address(
    const char* session_bus_address, const std::optional<std::string>& runtime_directory) {
  if (session_bus_address != nullptr && session_bus_address[0] != '\0') return std::nullopt;
  if (!runtime_directory) return std::nullopt;
  std::string path = *runtime_directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.back() != '/') path += '/';
  path += "bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // A D-Bus address escapes every byte outside a small set, so a path with a
  // comma, a semicolon or a space still names the one socket.
  const std::unique_ptr<gchar, GFree> escaped(g_dbus_address_escape_value(path.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

void use_user_session_bus() {
  const auto address =
      user_session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), user_runtime_directory());
  if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
}

}  // namespace halvane
