#pragma once
// Lines from bytes held in memory, for tests and benchmarks. The bytes come
// in the given chunks, optionally with a pause before each chunk after the
// first, and the input ends either normally or with a scripted read failure.
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "serve/line_buffer.hpp"
#include "serve/line_reader.hpp"

namespace halvane::test {

class StringLineReader final : public LineReader {
 public:
  struct Script {
    std::chrono::milliseconds pause{0};
    std::optional<std::string> failure;  // given instead of the end of input
  };

  explicit StringLineReader(std::string bytes) : chunks_{std::move(bytes)} {}
  StringLineReader(std::vector<std::string> chunks, Script script)
      : chunks_(std::move(chunks)), script_(std::move(script)) {}

  [[nodiscard]] asio::awaitable<LineResult> next_line() override;

 private:
  std::vector<std::string> chunks_;
  Script script_;
  std::size_t next_chunk_ = 0;
  LineBuffer buffer_;
};

}  // namespace halvane::test
