/*
 * Sorts one line by its members: with a string "method" it is a request if its id is not null, and
 * a notification otherwise. A line that cannot be read carries its finished error reply. Members
 * are moved out of the parsed value, which is discarded afterwards.
 */
#include "serve/incoming_message.hpp"

#include <utility>

#include "base/json_text.hpp"
#include "base/mcp_protocol.hpp"
#include "serve/json_rpc.hpp"

namespace halvane {
namespace {

nlohmann::json take_member(nlohmann::json::object_t& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nlohmann::json() : std::move(it->second);
}

IncomingMessage classify(nlohmann::json value) {
  if (!value.is_object()) {
    return FramingError{make_error_reply(nullptr, RpcError::invalid_request())};
  }
  auto& object = value.get_ref<nlohmann::json::object_t&>();
  auto method = object.find("method");
  if (method == object.end() || !method->second.is_string()) {
    // The server sends the agent no requests, so a reply from it needs none.
    if (object.contains("result") || object.contains("error")) return IgnoredMessage{};
    // The id is echoed when there is one, so {"id":7} is refused under id 7 and {} under null.
    return FramingError{make_error_reply(take_member(object, "id"), RpcError::invalid_request())};
  }
  std::string name = std::move(method->second.get_ref<std::string&>());
  nlohmann::json id = take_member(object, "id");
  nlohmann::json params = take_member(object, "params");
  // An explicit null id counts as no id, so such a message is handled as a notification and gets
  // no reply.
  if (!id.is_null()) return IncomingRequest{std::move(id), std::move(name), std::move(params)};
  if (name == mcp::kCancelledNotification) return CancelNotification{std::move(params)};
  return IgnoredMessage{};
}

}  // namespace

IncomingMessage read_incoming_message(std::string_view line) {
  const std::string_view text = trim_unicode_space(line);
  if (text.empty()) return IgnoredMessage{};
  auto value = parse_json(text);
  if (!value) return FramingError{make_error_reply(nullptr, RpcError::parse_error())};
  return classify(std::move(*value));
}

}  // namespace halvane
