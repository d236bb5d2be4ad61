#pragma once
// Source of the agent's lines. A line is the bytes up to a line feed, without
// the line feed and a carriage return just before it; the last line counts
// even without a line feed. Every line is checked to be UTF-8.
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace halvane {

inline constexpr const char* kNotUtf8Message = "stream did not contain valid UTF-8";

// A line, std::nullopt at the end of input, or the failure text.
using LineResult = std::expected<std::optional<std::string>, std::string>;

class LineReader {
 public:
  virtual ~LineReader() = default;

  // The next line, std::nullopt at the end of input, or the failure text
  // (kNotUtf8Message for a line that is not UTF-8). One caller at a time;
  // after a failure or the end, the reader is not asked again.
  [[nodiscard]] virtual asio::awaitable<LineResult> next_line() = 0;
};

}  // namespace halvane
