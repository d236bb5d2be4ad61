/*
 * Reduces an HTTP response to the fields the client acts on, then reads the body as one JSON value
 * or as an event stream. The final step returns the result object or passes the answer and the
 * parsed value on to be turned into a refusal. Unusable JSON becomes null rather than an error, so
 * that step can still judge by the status.
 */
#include "seat/seat_answer.hpp"

#include "base/header_value.hpp"
#include "base/json_text.hpp"
#include "seat/seat_refusal.hpp"

namespace halvane {
namespace {

using nlohmann::json;

// Other messages in a stream, such as an object with only a "method", do not count as answers.
bool is_candidate(const json& value) {
  return value.is_object() && (value.contains("result") || value.contains("error"));
}

// Parses one event's data and keeps it when it carries an answer.
void close_event(std::string& data, json& candidate) {
  // A later answer replaces an earlier one, while data that does not parse leaves the earlier one
  // in place.
  if (auto value = parse_json(data); value && is_candidate(*value)) candidate = std::move(*value);
  data.clear();
}

}  // namespace

std::optional<std::string> last_readable_header(const HttpResponse& response,
                                                std::string_view name) {
  std::optional<std::string> last;
  for (std::string_view value : response.values(name)) {
    if (readable_as_text(value)) last = std::string(value);
  }
  return last;
}

SeatAnswer make_seat_answer(HttpResponse response) {
  SeatAnswer answer;
  answer.status = response.status;
  answer.content_type = last_readable_header(response, "content-type");
  for (std::string_view value : response.values("www-authenticate")) {
    if (readable_as_text(value)) answer.authenticate.emplace_back(value);
  }
  if (auto retry = last_readable_header(response, "retry-after")) {
    answer.retry_after = parse_retry_after(*retry);
  }
  // The response was taken by value, so its body can be moved out instead of copied.
  answer.body = std::move(response.body);
  return answer;
}

std::optional<std::string> find_authenticate_parameter(const std::vector<std::string>& values,
                                                       std::string_view name) {
  // The name is searched for together with its equals sign and quote, so "error" does not match
  // error_description="...".
  const std::string opening = std::string(name) + "=\"";
  for (const std::string& value : values) {
    const auto at = value.find(opening);
    if (at == std::string::npos) continue;
    const auto start = at + opening.size();
    const auto end = value.find('"', start);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return std::nullopt;
}

json read_event_stream(std::string_view text) {
  json candidate = nullptr;
  std::string data;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Consumes the line together with its newline, or all that is left when there is none, so the
    // loop always ends.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.empty()) {
      close_event(data, candidate);
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      // Several data lines of one event form one text, joined by line feeds. Other fields, such as
      // "event:" or "id:", fall through and are ignored.
      if (!data.empty()) data += '\n';
      data += line;
    }
  }
  // The stream may end without the blank line that closes its last event.
  if (!data.empty()) close_event(data, candidate);
  return candidate;
}

json read_answer_value(const SeatAnswer& answer) {
  // Answers are nearly always valid UTF-8 and are then read where they lie;
  // only the others are copied with their bad bytes replaced.
  std::string repaired;
  // Points either into the answer's body or into the repaired copy, which is declared first so
  // that it lives as long as this view.
  std::string_view text = answer.body;
  if (!is_valid_utf8(text)) text = repaired = utf8_lossy(text);
  constexpr std::string_view kEventStream = "text/event-stream";
  // A prefix test, so parameters such as "; charset=utf-8" may follow.
  if (answer.content_type && answer.content_type->starts_with(kEventStream)) {
    return read_event_stream(text);
  }
  auto value = parse_json(text);
  return value ? std::move(*value) : json(nullptr);
}

std::expected<json, BridgeError> read_seat_answer(const SeatAnswer& answer) {
  json value = read_answer_value(answer);
  // Status 200 alone is not success: a body with "error", or with a "result" that is not an
  // object, goes on to the refusal below.
  if (answer.status == 200 && value.is_object()) {
    const auto result = value.find("result");
    if (result != value.end() && result->is_object()) return std::move(*result);
  }
  return std::unexpected(seat_refusal(answer, value));
}

}  // namespace halvane
