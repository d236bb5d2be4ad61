#pragma once
// JSON request bodies that carry secrets (passwords, refresh tokens), written
// straight into one wiped buffer instead of through a JSON value whose
// strings would be freed unwiped. Same text as write_json gives.
#include <initializer_list>
#include <string_view>

#include "platform/secret_string.hpp"

namespace halvane {

struct JsonTextMember {
  std::string_view name;
  std::string_view value;
};

// A compact object of string members, written in byte order of their names.
// Ill-formed UTF-8 is replaced by U+FFFD, as write_json does.
[[nodiscard]] SecretString write_secret_json(std::initializer_list<JsonTextMember> members);

}  // namespace halvane
