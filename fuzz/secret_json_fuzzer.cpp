// read_secret_json against parse_json on any bytes: the same verdict, and for
// an object the same asked-for members with the same types and values. The
// reader is ours and parse_json is nlohmann's, so any difference is a fault
// in ours (or a place where the two were meant to part, which the unit tests
// name).
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/json_text.hpp"
#include "base/secret_json_reader.hpp"
#include "fuzz_support.hpp"

namespace {

using halvane::JsonStructure;
using halvane::SecretJsonFault;
using halvane::SecretJsonValue;
using halvane::SecretString;
using nlohmann::json;

// The names the program asks for, and a few that only test the matching:
// empty, non-ASCII, one a prefix of another.
constexpr std::string_view kNames[] = {"refresh_token", "access_token",   "expires_in", "key",
                                       "signin",        "kind",           "a",          "",
                                       "\xC3\xA9",      "refresh_token_x"};

bool same_value(const json& expected, const SecretJsonValue& actual) {
  switch (expected.type()) {
    case json::value_t::null:
      return std::holds_alternative<std::nullptr_t>(actual);
    case json::value_t::boolean:
      return std::holds_alternative<bool>(actual) && std::get<bool>(actual) == expected.get<bool>();
    case json::value_t::number_unsigned:
      return std::holds_alternative<std::uint64_t>(actual) &&
             std::get<std::uint64_t>(actual) == expected.get<std::uint64_t>();
    case json::value_t::number_integer:
      return std::holds_alternative<std::int64_t>(actual) &&
             std::get<std::int64_t>(actual) == expected.get<std::int64_t>();
    case json::value_t::number_float:
      // Bit for bit would tell -0.0 from 0.0; == is what the unit tests hold too.
      return std::holds_alternative<double>(actual) &&
             std::get<double>(actual) == expected.get<double>();
    case json::value_t::string:
      return std::holds_alternative<SecretString>(actual) &&
             std::get<SecretString>(actual).view() == expected.get_ref<const std::string&>();
    default:
      return std::holds_alternative<JsonStructure>(actual);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvane::fuzz::as_text(data, size);
  const auto expected = halvane::parse_json(text);
  const auto actual =
      halvane::read_secret_json(text, {kNames[0], kNames[1], kNames[2], kNames[3], kNames[4],
                                       kNames[5], kNames[6], kNames[7], kNames[8], kNames[9]});
  if (!expected) {
    FUZZ_CHECK(!actual);
    FUZZ_CHECK(actual.error() != SecretJsonFault::kNotAnObject);
    return 0;
  }
  if (!expected->is_object()) {
    FUZZ_CHECK(!actual);
    FUZZ_CHECK(actual.error() == SecretJsonFault::kNotAnObject);
    return 0;
  }
  FUZZ_CHECK(actual.has_value());
  for (const std::string_view name : kNames) {
    const auto member = expected->find(std::string(name));
    const SecretJsonValue* value = actual->find(name);
    FUZZ_CHECK((value != nullptr) == (member != expected->end()));
    if (value != nullptr) FUZZ_CHECK(same_value(*member, *value));
  }
  return 0;
}
