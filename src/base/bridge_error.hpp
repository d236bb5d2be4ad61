#pragma once
// The one error value of the token and seat paths: a JSON-RPC error code, a
// sentence for people, and a data object naming the failure for programs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane {

struct BridgeError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  // data = {"error": word, "source": source}.
  [[nodiscard]] static BridgeError make(std::int64_t code, std::string_view source,
                                        std::string_view word, std::string message);
  // The seat's own JSON-RPC error, data unchanged (absent when it sent none).
  [[nodiscard]] static BridgeError pass_through(std::int64_t code, std::string message,
                                                std::optional<nlohmann::json> data);

  // Sets a member of the data object made by make(); replaces an existing one.
  BridgeError& add_number(std::string_view name, std::uint64_t value);

  // {"code", "data" (left out when absent), "message"}.
  [[nodiscard]] nlohmann::json to_json() const;
  // What the command line prints after its prefix.
  [[nodiscard]] const std::string& text() const { return message; }
};

}  // namespace halvane
