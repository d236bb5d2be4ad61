// The seat answer reader and the refusal mapping on any answer (status line,
// headers, body; JSON or an event stream): a success is the "result" object
// of a 200 answer; anything else is the seat's own error passed through, or
// one of the failure model's seat errors carrying the answer's status.
#include <cstddef>
#include <cstdint>

#include "base/header_value.hpp"
#include "fuzz_support.hpp"
#include "seat/seat_answer.hpp"
#include "seat/seat_refusal.hpp"

namespace {

using nlohmann::json;

// The seat's own JSON-RPC error, when the value carries one that can pass.
const json* seat_error(const json& value) {
  if (!value.is_object()) return nullptr;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return nullptr;
  const auto code = error->find("code");
  const auto message = error->find("message");
  if (code == error->end() || message == error->end() || !message->is_string()) return nullptr;
  if (!code->is_number_integer()) return nullptr;
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX) return nullptr;
  return &*error;
}

void check_headers(const halvane::SeatAnswer& answer) {
  if (answer.content_type) FUZZ_CHECK(halvane::readable_as_text(*answer.content_type));
  for (const auto& value : answer.authenticate) FUZZ_CHECK(halvane::readable_as_text(value));
  for (const char* name : {"scope", "error", "error_description"}) {
    const auto found = halvane::find_authenticate_parameter(answer.authenticate, name);
    if (found) FUZZ_CHECK(found->find('"') == std::string::npos);
  }
}

void check_refusal(const halvane::SeatAnswer& answer, const json& value,
                   const halvane::BridgeError& error) {
  if (const json* own = seat_error(value)) {
    FUZZ_CHECK(error.code == (*own)["code"].get<std::int64_t>());
    FUZZ_CHECK(error.message.starts_with((*own)["message"].get_ref<const std::string&>()));
    FUZZ_CHECK(error.data ==
               (own->contains("data") ? std::optional<json>((*own)["data"]) : std::nullopt));
    halvane::fuzz::check_writes_back(error.to_json());
    return;
  }
  halvane::fuzz::check_program_error(error, "seat");
  FUZZ_CHECK(error.data->value("http_status", json()) == answer.status);
  const json retry = error.data->value("retry_after", json());
  if (answer.status == 429) FUZZ_CHECK(retry == answer.retry_after.value_or(60));
  if (answer.status == 503) FUZZ_CHECK(retry == answer.retry_after.value_or(30));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const halvane::SeatAnswer answer = halvane::make_seat_answer(
      halvane::fuzz::read_http_answer(halvane::fuzz::as_text(data, size)));
  check_headers(answer);
  const json value = halvane::read_answer_value(answer);
  const auto read = halvane::read_seat_answer(answer);
  if (read) {
    FUZZ_CHECK(answer.status == 200);
    FUZZ_CHECK(read->is_object());
    FUZZ_CHECK(value.is_object() && value.contains("result") && value["result"] == *read);
    halvane::fuzz::check_writes_back(*read);
  } else {
    check_refusal(answer, value, read.error());
  }
  const json streamed = halvane::read_event_stream(answer.body);
  FUZZ_CHECK(streamed.is_null() ||
             (streamed.is_object() && (streamed.contains("result") || streamed.contains("error"))));
  return 0;
}
