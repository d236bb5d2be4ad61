#pragma once
// Cuts incoming bytes into lines, for any LineReader. Bytes arrive in chunks
// of any size; a line may span many chunks and has no length limit.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serve/line_reader.hpp"

namespace halvane {

class LineBuffer {
 public:
  void append(std::string_view bytes);

  // Room for up to `size` bytes read straight into the buffer; commit(n)
  // keeps the first n of them. Every prepare is followed by one commit.
  [[nodiscard]] std::span<char> prepare(std::size_t size);
  void commit(std::size_t used);

  // The next complete line (terminated by a line feed), or std::nullopt when
  // more bytes are needed. A line that is not UTF-8 gives kNotUtf8Message.
  [[nodiscard]] std::optional<LineResult> take_line();

  // At the end of input: the unterminated rest as the last line, then
  // std::nullopt (the end) on every later call.
  [[nodiscard]] LineResult take_rest();

 private:
  void compact();

  std::string bytes_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this hold no line feed
  std::size_t prepared_ = 0;
};

}  // namespace halvane
