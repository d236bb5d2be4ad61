#pragma once
// What the fuzz targets share: the property check, the text form their seed
// files use for an HTTP answer, and the checks every BridgeError must pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/bridge_error.hpp"
#include "base/json_text.hpp"
#include "platform/https_client.hpp"

// A broken property is a finding like a crash: say which, then abort so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

namespace halvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts `text` at `separator`, keeping empty pieces.
inline std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

// The first line up to a line feed; `text` keeps what follows it.
inline std::string_view take_line(std::string_view& text) {
  const auto feed = text.find('\n');
  const std::string_view line = text.substr(0, feed);
  text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
  return line;
}

// Whole decimal digits as a number that wraps at 2^64; anything else is 0.
inline std::uint64_t leading_number(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// An answer written as its status line ("200"), header lines ("Name: value",
// spaces after the colon dropped as HTTP does) up to an empty line, then the
// body; the form the seed files are in.
inline HttpResponse read_http_answer(std::string_view text) {
  HttpResponse answer;
  answer.status = static_cast<std::uint16_t>(leading_number(take_line(text)));
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
    answer.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  answer.body = std::string(text);
  return answer;
}

// A JSON value the program writes must read back as itself.
inline void check_writes_back(const nlohmann::json& value) {
  const std::string text = write_json(value);
  FUZZ_CHECK(is_valid_utf8(text));
  const auto again = parse_json(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(write_json(*again) == text);
}

// An error the program made from a failure-model row: one of the four codes,
// a sentence, and data naming the word and the expected source.
inline void check_program_error(const BridgeError& error, std::string_view source) {
  FUZZ_CHECK(error.code == 1401 || error.code == 1403 || error.code == 1429 || error.code == 1503);
  FUZZ_CHECK(!error.message.empty());
  FUZZ_CHECK(error.data.has_value() && error.data->is_object());
  const auto word = error.data->find("error");
  FUZZ_CHECK(word != error.data->end() && word->is_string());
  FUZZ_CHECK(error.data->value("source", "") == source);
  check_writes_back(error.to_json());
}

}  // namespace halvane::fuzz
