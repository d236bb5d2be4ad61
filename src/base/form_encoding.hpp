#pragma once
// application/x-www-form-urlencoded bodies, encoded the WHATWG way: space as
// "+", ASCII letters, digits and "*-._" as they are, every other byte as "%XX"
// in upper-case hex. Token, revocation and device requests send secrets in
// these bodies, so the result is a SecretString.
#include <initializer_list>
#include <string_view>

#include "platform/secret_string.hpp"

namespace halvane {

struct FormField {
  std::string_view name;
  std::string_view value;
};

// "name=value" pairs joined with "&", in the order given.
[[nodiscard]] SecretString encode_form(std::initializer_list<FormField> fields);

}  // namespace halvane
