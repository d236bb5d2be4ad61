#pragma once
// What one line from the agent is: framing and classification of JSON-RPC
// messages. Only "id", "method", "params", "result" and "error" are looked at;
// "jsonrpc" is not examined, and batches are not supported.
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace halvane {

// An empty line, a reply from the agent, or a notification other than
// "notifications/cancelled": nothing to do.
struct IgnoredMessage {};

// A line that cannot be read as a message; `reply` is its error reply.
struct FramingError {
  nlohmann::json reply;
};

// "notifications/cancelled"; `params` is null when absent.
struct CancelNotification {
  nlohmann::json params;
};

// `id` is never null; `params` is null when absent.
struct IncomingRequest {
  nlohmann::json id;
  std::string method;
  nlohmann::json params;
};

using IncomingMessage =
    std::variant<IgnoredMessage, FramingError, CancelNotification, IncomingRequest>;

// Trims Unicode white space from both ends of `line` (which must be UTF-8),
// parses exactly one JSON value and classifies it.
[[nodiscard]] IncomingMessage read_incoming_message(std::string_view line);

}  // namespace halvane
