#include "serve/instructions_cache.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "base/json_text.hpp"
#include "base/mcp_protocol.hpp"

namespace halvane {
namespace {

std::string with_seat_text(std::string_view seat_text) {
  std::string text(kFixedInstructions);
  text += ' ';
  text += seat_text;
  return text;
}

}  // namespace

InstructionsCache::InstructionsCache(CallSeat call_seat, DiagnosticSink& diagnostics,
                                     std::chrono::steady_clock::duration limit)
    : call_seat_(std::move(call_seat)), diagnostics_(diagnostics), limit_(limit) {}

asio::awaitable<std::expected<std::string, std::string>> InstructionsCache::ask_seat() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit_);
  // The timer bounds the whole call, token included; the losing side is
  // cancelled, which abandons the seat request.
  auto outcome =
      co_await (call_seat_(std::string(mcp::kServerDiscover), nlohmann::json::object()) ||
                timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected("The seat did not answer in time.");
  auto& answer = std::get<0>(outcome);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  const auto instructions = answer->find("instructions");
  if (instructions != answer->end() && instructions->is_string()) {
    co_return instructions->get<std::string>();
  }
  co_return std::string();
}

asio::awaitable<std::optional<std::string>> InstructionsCache::server_instructions() {
  auto guard = co_await lock_.lock();
  // Only an aborted task fails to get the lock.
  if (!guard) co_return std::nullopt;
  if (cached_) co_return with_seat_text(*cached_);
  auto asked = co_await ask_seat();
  // The seat's answer is kept even for an aborted task: it is still true.
  if (asked) cached_ = std::move(*asked);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  if (asked) co_return with_seat_text(*cached_);
  // The reason may quote the seat; on standard error it is shown escaped.
  diagnostics_.message("the seat could not be asked about itself (" +
                       escape_control_characters(asked.error()) + ")");
  co_return std::string(kFixedInstructions) +
      " The seat could not be reached just now: " + asked.error();
}

}  // namespace halvane
