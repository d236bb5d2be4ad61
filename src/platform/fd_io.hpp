#pragma once
// Blocking reads and writes of one file descriptor (standard input and
// output, or a pipe in tests). Kept here so that nothing above platform/
// includes a system header; a Windows build puts ReadFile/WriteFile behind
// the same two calls. Both block the calling thread: call them on the
// runtime's blocking pool.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace halvane {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Reads at most buffer.size() bytes. Gives the count read, 0 at end of
// input, or the system's text for the failure. Interrupted reads are retried.
[[nodiscard]] std::expected<std::size_t, std::string> read_fd_some(int fd, std::span<char> buffer);

// Writes every byte, repeating interrupted and partial writes, and waiting
// for room when the descriptor is in non-blocking mode. A write that
// accepts no bytes is a failure ("failed to write whole buffer"); other
// failures give the system's text.
[[nodiscard]] std::expected<void, std::string> write_fd_all(int fd, std::string_view bytes);

}  // namespace halvane
