/*
 * Checks that LineBuffer cuts a byte stream into the same lines however the bytes arrive. The
 * helper cut feeds it piece by piece, drains the complete lines after each piece, and asks for
 * what is left once the input ends. A failure ends the run and becomes the last entry, marked with
 * "!", so tests can compare good lines and error in one vector.
 */
#include "serve/line_buffer.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvane {
namespace {

// Feeds `input` in chunks of `chunk` bytes and collects every line; a failure
// is recorded as "!<text>" and ends the collection.
std::vector<std::string> cut(std::string_view input, std::size_t chunk) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  auto collect = [&](const LineResult& result) {
    if (!result) {
      lines.push_back("!" + result.error());
      return false;
    }
    // An empty optional is not a failure: it adds no line and still returns true, which is why the
    // loop over take_rest tests for it separately.
    if (*result) lines.push_back(**result);
    return true;
  };
  bool by_append = true;  // alternate the two ways bytes come in
  for (std::size_t at = 0; at < input.size(); at += chunk, by_append = !by_append) {
    const auto piece = input.substr(at, chunk);
    if (by_append) {
      buffer.append(piece);
    } else {
      // Asks for three bytes more than are committed, so the unused tail must not turn up in a
      // line.
      auto room = buffer.prepare(piece.size() + 3);
      std::copy(piece.begin(), piece.end(), room.begin());
      buffer.commit(piece.size());
    }
    while (auto line = buffer.take_line()) {
      if (!collect(*line)) return lines;
    }
  }
  for (;;) {
    auto rest = buffer.take_rest();
    if (!collect(rest) || !rest.has_value() || !rest->has_value()) return lines;
  }
}

TEST(LineBufferTest, CutsLinesWhateverTheChunking) {
  const std::string not_utf8 = "!stream did not contain valid UTF-8";
  struct Case {
    const char* label;
    std::string input;
    std::vector<std::string> lines;
  };
  // A CR is dropped only directly before a line feed, so "b\rc" and a final "a\r" keep theirs. A
  // bad byte fails its whole line: the "b" before \xFF is not delivered.
  const Case cases[] = {
      {"empty input", "", {}},
      {"one line", "a\n", {"a"}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"CRLF and bare CR", "a\r\nb\rc\r\n\r\n", {"a", "b\rc", ""}},
      {"CR kept at the very end", "a\r", {"a\r"}},
      {"empty lines", "\n\n", {"", ""}},
      {"multi-byte characters", "é𝄞\n€", {"é𝄞", "€"}},
      {"bad byte ends after the good lines", "ok\nb\xFF\nnever\n", {"ok", not_utf8}},
      {"truncated sequence at the end", "ok\n\xE2\x82", {"ok", not_utf8}},
      {"long line", std::string(20000, 'x') + "\ny", {std::string(20000, 'x'), "y"}},
  };
  for (const auto& c : cases) {
    // Chunks of one byte split CRLF pairs and multi-byte characters, while the last size feeds the
    // whole input at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4097},
                              std::max<std::size_t>(c.input.size(), 1)}) {
      SCOPED_TRACE(std::string(c.label) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(cut(c.input, chunk), c.lines);
    }
  }
}

TEST(LineBufferTest, KeepsLinesIntactWhileCompacting) {
  // Many short lines through one buffer exercise the moves of unread bytes.
  std::string input;
  for (int i = 0; i < 5000; ++i) input += std::to_string(i) + "\n";
  const auto lines = cut(input, 8192);
  ASSERT_EQ(lines.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace halvane
