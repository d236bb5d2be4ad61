#pragma once
// A JSON reader for text that carries secrets: the saved sign-in, and the
// issuer's and the sign-in service's answers. A general parser keeps scratch
// copies of every string it reads and frees them unwiped; this one decodes a
// string only when it was asked for, straight into a SecretString sized up
// front, and only checks the rest.
#include <expected>
#include <initializer_list>
#include <string_view>

#include "base/secret_json_object.hpp"

namespace halvane {

enum class SecretJsonFault {
  kNotJson,      // not exactly one JSON value
  kTooDeep,      // nested deeper than kMaxJsonDepth
  kNotAnObject,  // one JSON value, but not an object
};

// Reads `text` as exactly one JSON value, accepting and refusing what
// parse_json does (RFC 8259, UTF-8 checked inside strings, no byte-order mark,
// at most kMaxJsonDepth levels, no number beyond a double's range), and gives
// the object's members named in `wanted`. Every other member is checked and
// skipped; arrays and objects are never kept, whatever their name. Works
// without recursion, so nesting costs no stack.
[[nodiscard]] std::expected<SecretJsonObject, SecretJsonFault> read_secret_json(
    std::string_view text, std::initializer_list<std::string_view> wanted);

}  // namespace halvane
