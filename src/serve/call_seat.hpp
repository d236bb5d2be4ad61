#pragma once
// How the server reaches the seat: one JSON-RPC request, giving the seat's
// result object or the error to report. The real one is SeatClient::call_seat;
// tests put a scripted seat here. Must honour per-operation cancellation.
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/bridge_error.hpp"

namespace halvane {

using CallSeat = std::function<asio::awaitable<std::expected<nlohmann::json, BridgeError>>(
    std::string method, nlohmann::json params)>;

}  // namespace halvane
