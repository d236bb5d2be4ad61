/*
 * Holds read_secret_json to the behaviour of parse_json by giving both the same text and comparing
 * verdicts and members. A table of labelled documents feeds two tests, one taking each row whole
 * and the other each shorter prefix of it. Both go through expect_as_parse_json, which leaves
 * single values to expect_same_value. The remaining tests state their expectations directly: bytes
 * after a NUL, the fault reported for deep nesting, and what the typed accessors return.
 */
#include "base/secret_json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace halvane {
namespace {

using nlohmann::json;

// Every member name the rows below use, and one they never do.
std::expected<SecretJsonObject, SecretJsonFault> read_all(std::string_view text) {
  return read_secret_json(text, {"a", "b", "", "\xC3\xA9", "never"});
}
// The names read_all asks for, in a form that can be looped over. Keep the two lists equal: a name
// only here fails on the rows that have it, and a name only there is never compared. "z" is in
// neither, so rows using it exercise a member nobody asked for.
const std::vector<std::string> kNames = {"a", "b", "", "\xC3\xA9", "never"};

// nested(3) gives "[[[]]]". As the value of a member it sits inside the object, which is a level
// itself, so nested(127) there reaches 128 levels and nested(128) reaches 129.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Labelled inputs: good seeds for a fuzzer too.
struct Row {
  const char* label;
  // A std::string rather than a C string, so that a row can hold a NUL byte when it is built with
  // an explicit length.
  std::string text;
};

const std::vector<Row>& rows() {
  // Several rows come in pairs around a limit, such as 18446744073709551615 and the same number
  // plus one, or 128 and 129 levels. The long whole number is a 1 with 309 zeros, thus 1e309,
  // beyond the largest double of about 1.8e308.
  static const std::vector<Row> kRows = {
      {"empty object", "{}"},
      {"white space around", " \t\r\n{ \"a\" : 1 , \"b\" : [ 1 , 2 ] }\n"},
      {"escapes", R"({"a":"\"\\\/\b\f\n\r\t"})"},
      {"unicode escapes", R"({"a":"\u00e9\u20AC\ud834\udd1e\u0000"})"},
      {"raw UTF-8 and DEL", "{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\x7F\"}"},
      {"escaped name", R"({"\u0061":"x","\u00e9":"y"})"},
      {"empty name", R"({"":"x"})"},
      {"numbers", R"({"a":0,"b":-0,"never":1})"},
      {"fraction", R"({"a":1.5,"b":-0.0})"},
      {"exponents", R"({"a":1e2,"b":1E+2,"never":1e-2})"},
      {"largest unsigned", R"({"a":18446744073709551615})"},
      {"past unsigned", R"({"a":18446744073709551616})"},
      {"smallest signed", R"({"a":-9223372036854775808})"},
      {"past signed", R"({"a":-9223372036854775809})"},
      {"underflow", R"({"a":1e-400})"},
      {"largest double", R"({"a":1.7976931348623157e308})"},
      {"literals", R"({"a":true,"b":false,"never":null})"},
      {"structures kept as such", R"({"a":[1,{"b":[]}],"b":{"a":"x"}})"},
      {"duplicate, text last", R"({"a":1,"a":"y"})"},
      {"duplicate, number last", R"({"a":"x","a":2})"},
      {"duplicate, structure last", R"({"a":"x","a":[]})"},
      {"skipped member with everything", R"({"z":[1e5,"\ud834\udd1e",{"q":null},true],"a":"k"})"},
      {"128 levels in a member", "{\"z\":" + nested(127) + ",\"a\":1}"},
      {"not an object: array", " [1,2] "},
      {"not an object: number", "1"},
      {"not an object: text", R"("s")"},
      {"not an object: null", "null"},
      {"not an object: 128 levels", nested(128)},
      {"nothing", ""},
      {"only white space", " "},
      {"form feed is not white space", "\f{}"},
      {"unclosed", "{"},
      {"closer only", "}"},
      {"name without value", R"({"a"})"},
      {"colon without value", R"({"a":})"},
      {"trailing comma", R"({"a":1,})"},
      {"comma only", "{,}"},
      {"missing comma", R"({"a":1 "b":2})"},
      {"single quotes", "{'a':1}"},
      {"bare name", "{a:1}"},
      {"leading zero", R"({"a":01})"},
      {"dot without digits", R"({"a":1.})"},
      {"dot first", R"({"a":.5})"},
      {"plus sign", R"({"a":+1})"},
      {"minus only", R"({"a":-})"},
      {"exponent without digits", R"({"a":1e+})"},
      {"hex", R"({"a":0x10})"},
      {"infinity", R"({"a":Infinity})"},
      {"NaN", R"({"a":NaN})"},
      {"short literal", R"({"a":tru})"},
      {"capital literal", R"({"a":True})"},
      {"overflow", R"({"a":1e400})"},
      {"overflow in a skipped array", R"({"z":[-1e400]})"},
      {"overflow of a long whole number", "{\"a\":1" + std::string(309, '0') + "}"},
      {"control character in text", "{\"a\":\"\x01\"}"},
      {"unknown escape", R"({"a":"\x"})"},
      {"short unicode escape", R"({"a":"\u12"})"},
      {"bad hex digit", R"({"a":"\u12G4"})"},
      {"lone high surrogate", R"({"a":"\ud800"})"},
      {"lone low surrogate", R"({"z":"\udc00"})"},
      {"high surrogate then letter", R"({"a":"\ud800\u0041"})"},
      {"high surrogate then text", R"({"a":"\ud800x"})"},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}"},
      {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}"},
      {"above U+10FFFF", "{\"z\":\"\xF4\x90\x80\x80\"}"},
      {"truncated sequence", "{\"a\":\"\xE2\x82\"}"},
      {"lone continuation byte in a name", "{\"\x80\":1}"},
      {"non-ASCII outside text", "{\"a\":1}\xC2\xA0"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"two values", "{}{}"},
      {"trailing word", "{} x"},
      {"extra closer", R"({"a":1}})"},
      {"NUL in text", std::string("{\"a\":\"\0\"}", 9)},
      {"unterminated text", R"({"a":"abc)"},
      {"mismatched closer", R"({"a":[1,2}})"},
      {"mismatched closer in a skipped member", R"({"z":{"b":1]})"},
      {"129 levels", nested(129)},
      {"129 levels in a member", "{\"z\":" + nested(128) + "}"},
      {"129 levels and a trailing comma", "{\"a\":" + nested(128) + ",}"},
  };
  return kRows;
}

// The kind of number has to match, not just its value: 18446744073709551615 is expected as
// std::uint64_t, -9223372036854775808 as std::int64_t and 1e2 as double. The ASSERT before each
// std::get leaves this function on a mismatch, so that std::get cannot throw.
void expect_same_value(const json& expected, const SecretJsonValue& actual) {
  switch (expected.type()) {
    case json::value_t::null:
      EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(actual));
      break;
    case json::value_t::boolean:
      ASSERT_TRUE(std::holds_alternative<bool>(actual));
      EXPECT_EQ(std::get<bool>(actual), expected.get<bool>());
      break;
    case json::value_t::number_unsigned:
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(actual));
      EXPECT_EQ(std::get<std::uint64_t>(actual), expected.get<std::uint64_t>());
      break;
    case json::value_t::number_integer:
      ASSERT_TRUE(std::holds_alternative<std::int64_t>(actual));
      EXPECT_EQ(std::get<std::int64_t>(actual), expected.get<std::int64_t>());
      break;
    case json::value_t::number_float:
      ASSERT_TRUE(std::holds_alternative<double>(actual));
      EXPECT_EQ(std::get<double>(actual), expected.get<double>());
      break;
    case json::value_t::string:
      ASSERT_TRUE(std::holds_alternative<SecretString>(actual));
      EXPECT_EQ(std::get<SecretString>(actual).view(), expected.get_ref<const std::string&>());
      break;
    // Arrays and objects end up here. Only the alternative is compared, not what the structure
    // contains.
    default:
      EXPECT_TRUE(std::holds_alternative<JsonStructure>(actual));
  }
}

// The same verdict as parse_json, and for an object the same asked-for members.
void expect_as_parse_json(std::string_view text) {
  const auto expected = parse_json(text);
  const auto actual = read_all(text);
  if (!expected) {
    ASSERT_FALSE(actual) << "parse_json refuses: " << expected.error();
    // Being malformed outranks being the wrong kind of value. " [1,2" starts an array but is no
    // JSON, so kNotAnObject would be the wrong answer for it.
    EXPECT_NE(actual.error(), SecretJsonFault::kNotAnObject);
    return;
  }
  if (!expected->is_object()) {
    ASSERT_FALSE(actual);
    EXPECT_EQ(actual.error(), SecretJsonFault::kNotAnObject);
    return;
  }
  ASSERT_TRUE(actual) << "parse_json accepts";
  // For a name that occurs twice, this requires the reader to keep the same occurrence as
  // parse_json.
  for (const std::string& name : kNames) {
    SCOPED_TRACE("member \"" + name + "\"");
    const auto member = expected->find(name);
    const SecretJsonValue* value = actual->find(name);
    // Fails both when the reader misses a member and when it invents one. It also guards the next
    // line, where a value that is not null now implies that member may be dereferenced.
    ASSERT_EQ(value != nullptr, member != expected->end());
    if (value != nullptr) expect_same_value(*member, *value);
  }
}

TEST(SecretJsonReaderTest, AcceptsAndReadsWhatParseJsonDoes) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.label);
    expect_as_parse_json(row.text);
  }
}

// Every cut of every row is a document that breaks off somewhere: in a
// string, an escape, a number, a literal, between members.
TEST(SecretJsonReaderTest, EveryPrefixOfTheRowsToo) {
  for (const Row& row : rows()) {
    // Starts with the empty text and stops one byte short of the whole row, which the test above
    // covers. A cut is not necessarily refused: "{} x" cut after two bytes is "{}", which is
    // complete.
    for (std::size_t n = 0; n < row.text.size(); ++n) {
      SCOPED_TRACE(std::string(row.label) + ", first " + std::to_string(n) + " bytes");
      expect_as_parse_json(std::string_view(row.text).substr(0, n));
    }
  }
}

// The one place where parse_json is not followed: nlohmann's lexer takes a
// NUL byte for the end of the input and ignores whatever comes after it.
TEST(SecretJsonReaderTest, NothingFollowsTheValueNotEvenAfterANulByte) {
  // The lengths are spelled out because a std::string made from a bare literal ends at the first
  // NUL, which would turn each of these into a valid document.
  for (const std::string& text :
       {std::string("{}\0", 3), std::string("{} \0{", 5), std::string("{}\0x", 4)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto read = read_secret_json(text, {"a"});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SecretJsonFault::kNotJson);
  }
}

TEST(SecretJsonReaderTest, NestingIsToldApartAndCostsNoStack) {
  // Far past the limit, which a recursive reader would pay for in stack.
  const std::string deep = "{\"a\":" + std::string(1'000'000, '[') + "}";
  // The text is malformed as well, since a brace follows a million open brackets. Expecting
  // kTooDeep means the limit has to be noticed on the way in, before the mismatch is reached.
  auto read = read_secret_json(deep, {"a"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), SecretJsonFault::kTooDeep);
  // Well-formed this time, but an array: too much depth is reported ahead of kNotAnObject.
  read = read_secret_json(nested(200), {"a"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), SecretJsonFault::kTooDeep);
}

// A missing member and one of another type look alike to the caller: text gives nullptr and
// unsigned_number gives nullopt. Nothing is converted, so 7.0 does not count as 7.
TEST(SecretJsonReaderTest, AccessorsGiveTextAndUnsignedNumbersOnly) {
  auto read =
      read_secret_json(R"({"t":"x","n":7,"s":-7,"f":7.0,"o":{}})", {"t", "n", "s", "f", "o"});
  ASSERT_TRUE(read);
  ASSERT_NE(read->text("t"), nullptr);
  EXPECT_EQ(read->text("t")->view(), "x");
  EXPECT_EQ(read->text("n"), nullptr);
  EXPECT_EQ(read->text("o"), nullptr);
  EXPECT_EQ(read->text("missing"), nullptr);
  EXPECT_EQ(read->unsigned_number("n"), 7u);
  EXPECT_EQ(read->unsigned_number("s"), std::nullopt);
  EXPECT_EQ(read->unsigned_number("f"), std::nullopt);
  EXPECT_EQ(read->unsigned_number("t"), std::nullopt);
}

}  // namespace
}  // namespace halvane
