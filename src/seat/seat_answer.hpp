#pragma once
// What one POST to the seat gave back, and the reading of it: the headers the
// client acts on, the JSON value in the body (plain JSON or the last answer in
// an event stream), and the success rule.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bridge_error.hpp"
#include "platform/https_client.hpp"

namespace halvane {

struct SeatAnswer {
  std::uint16_t status = 0;
  // Header values that are not readable as text are skipped everywhere below.
  std::optional<std::string> content_type;   // the last one
  std::vector<std::string> authenticate;     // every WWW-Authenticate, in order
  std::optional<std::uint64_t> retry_after;  // the last one, only in delta-seconds form
  std::string body;
};

// The last value of `name` that is readable as text (base/header_value.hpp).
[[nodiscard]] std::optional<std::string> last_readable_header(const HttpResponse& response,
                                                              std::string_view name);

// Takes the status, headers and body of an HTTP answer.
[[nodiscard]] SeatAnswer make_seat_answer(HttpResponse response);

// A parameter of the authenticate values: in the first value that contains
// `name="`, the text after it up to the next double quote (or the end). A plain,
// case-sensitive search, as the seat writes these itself.
[[nodiscard]] std::optional<std::string> find_authenticate_parameter(
    const std::vector<std::string>& values, std::string_view name);

// The last event whose data is an object with "result" or "error"; null when
// there is none.
[[nodiscard]] nlohmann::json read_event_stream(std::string_view text);

// The body read as an event stream when the content type says so, else as one
// JSON value; invalid UTF-8 is replaced first. Null when nothing is usable.
[[nodiscard]] nlohmann::json read_answer_value(const SeatAnswer& answer);

// The "result" object of a 200 answer, or the refusal that the answer amounts to.
[[nodiscard]] std::expected<nlohmann::json, BridgeError> read_seat_answer(const SeatAnswer& answer);

}  // namespace halvane
