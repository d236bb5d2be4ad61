#include "platform/fd_io.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <io.h>

#include <algorithm>

#include "platform/windows/windows_error.hpp"

namespace halvane {
namespace {

// The handle behind one of the C runtime's descriptors.
HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

constexpr std::size_t kMaxChunk = 1U << 30;

}  // namespace

std::expected<std::size_t, std::string> read_fd_some(int fd, std::span<char> buffer) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
  }
  DWORD read = 0;
  const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
  if (::ReadFile(handle, buffer.data(), wanted, &read, nullptr) == 0) {
    const DWORD error = ::GetLastError();
    // The writer of a pipe went away: that is the end of input, not a fault.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(windows_error_text(error));
  }
  return static_cast<std::size_t>(read);
}

std::expected<void, std::string> write_fd_all(int fd, std::string_view bytes) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
    if (::WriteFile(handle, bytes.data(), chunk, &written, nullptr) == 0) {
      return std::unexpected(windows_error_text(::GetLastError()));
    }
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace halvane
