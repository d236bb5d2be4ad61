#pragma once
// The members of one JSON object that a caller asked read_secret_json for.
// Text lives only in SecretStrings, so a token read from an answer or a saved
// record is wiped wherever it goes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/secret_string.hpp"

namespace halvane {

// An array or an object: checked, but nothing of it kept.
struct JsonStructure {
  friend bool operator==(JsonStructure, JsonStructure) noexcept = default;
};

// One member's value, typed as parse_json types it: a whole number written
// without sign, fraction or exponent that fits in 64 bits is unsigned; a
// negative whole number that fits in 64 signed bits (-0 too) is signed; every
// other number is a double.
using SecretJsonValue = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                                     SecretString, JsonStructure>;

class SecretJsonObject {
 public:
  // Null when the object has no member of that name.
  [[nodiscard]] const SecretJsonValue* find(std::string_view name) const noexcept;
  // Null when the member is missing or not a string. Move out of it to keep it.
  [[nodiscard]] SecretString* text(std::string_view name) noexcept;
  [[nodiscard]] const SecretString* text(std::string_view name) const noexcept;
  // The member's value when it is an unsigned number.
  [[nodiscard]] std::optional<std::uint64_t> unsigned_number(std::string_view name) const noexcept;

  // Adds a member, or replaces the one of the same name: as in parse_json, the
  // last of duplicate names counts.
  void set(std::string_view name, SecretJsonValue value);

 private:
  std::vector<std::pair<std::string, SecretJsonValue>> members_;
};

}  // namespace halvane
