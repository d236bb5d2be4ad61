#pragma once
// The seat's own instructions, asked for once per run (on the first
// initialize or server/discover) and passed on to the agent after the
// program's fixed text. Only one fetch runs at a time; a failed fetch keeps
// nothing, so the next caller asks again.
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_mutex.hpp"
#include "platform/diagnostics.hpp"
#include "serve/call_seat.hpp"

namespace halvane {

inline constexpr std::string_view kFixedInstructions =
    "This server is halvane-mcp, a bridge on this machine to one seat in an end-to-end "
    "encrypted group. The seat itself runs elsewhere and is reached over HTTPS.";

class InstructionsCache {
 public:
  // `diagnostics` gets the standard-error line when the seat cannot be
  // asked; it must outlive the cache.
  InstructionsCache(CallSeat call_seat, DiagnosticSink& diagnostics,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

  // The instructions text for an initialize or server/discover reply. Any
  // executor, any thread; never fails. Gives nothing when the calling task
  // was aborted while it waited: an aborted request is not answered, and its
  // cut-off fetch says nothing about the seat.
  [[nodiscard]] asio::awaitable<std::optional<std::string>> server_instructions();

 private:
  [[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> ask_seat();

  CallSeat call_seat_;
  DiagnosticSink& diagnostics_;
  std::chrono::steady_clock::duration limit_;
  AsyncMutex lock_;
  std::optional<std::string> cached_;  // guarded by lock_
};

}  // namespace halvane
