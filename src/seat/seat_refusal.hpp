#pragma once
// Names a seat answer that is not a success: the seat's own JSON-RPC error is
// passed through, an HTTP refusal gets one of the program's code words.
#include <nlohmann/json.hpp>

#include "base/bridge_error.hpp"
#include "seat/seat_answer.hpp"

namespace halvane {

// `value` is what read_answer_value found in the body (null when nothing).
// Never fails: every answer gives an error.
[[nodiscard]] BridgeError seat_refusal(const SeatAnswer& answer, const nlohmann::json& value);

}  // namespace halvane
