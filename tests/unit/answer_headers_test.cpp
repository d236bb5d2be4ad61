/*
 * Feeds AnswerHeaders the header lines of HTTP answers one by one and checks which status and
 * headers it keeps and when it counts the request as answered. The order matters: request_sent
 * opens the wait for an answer, take_line then reads it, and clear starts afresh.
 */
#include "platform/answer_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane {
namespace {

// Puts the whole state into one string, so that a single comparison also catches surplus headers
// and a wrong order.
std::string shown(const AnswerHeaders& answer) {
  std::string out = std::to_string(answer.status());
  for (const auto& h : answer.response().headers) out += " [" + h.name + "=" + h.value + "]";
  return out + (answer.answered() ? " answered" : "");
}

// Lines as the transports hand them over, after one request went out.
TEST(AnswerHeadersTest, ReadsTheLatestBlockOfTheAnswer) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    const char* shown;
  };
  // An empty line ends a block. In the interim case 100 and its block give way to the 204 that
  // follows, whereas a block without a status line, as with trailers, adds nothing. A 302 with a
  // Location is not yet the answer, but a 304 without one is. A status that cannot be read leaves
  // 0.
  const Case cases[] = {
      {"a plain answer", {"HTTP/1.1 200 OK", "A: 1", "b:  two ", ""}, "200 [A=1] [b=two] answered"},
      {"repeats kept in order",
       {"HTTP/1.1 201 x", "X: 1", "Y: 2", "x: 3", ""},
       "201 [X=1] [Y=2] [x=3] answered"},
      {"obsolete line folding",
       {"HTTP/1.1 200 OK", "A: one", " \t two", ""},
       "200 [A=one two] answered"},
      {"lines without a name",
       {"HTTP/1.1 200 OK", ": x", "junk", "B: 1", ""},
       "200 [B=1] answered"},
      {"an interim answer first",
       {"HTTP/1.1 100 Continue", "", "HTTP/1.1 204 No", "C: 1", ""},
       "204 [C=1] answered"},
      {"trailers after a chunked body",
       {"HTTP/1.1 200 OK", "A: 1", "", "Trailer: t", ""},
       "200 [A=1] answered"},
      {"a block not yet ended", {"HTTP/1.1 200 OK", "A: 1"}, "200 [A=1]"},
      {"a followed redirect", {"HTTP/1.1 302 Found", "Location: /x", ""}, "302 [Location=/x]"},
      {"a 3xx without a Location is the answer", {"HTTP/1.1 304 x", ""}, "304 answered"},
      {"an unreadable status line", {"HTTP/1.1 2x0 OK", ""}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AnswerHeaders answer;
    // Without this call the lines would be ignored, as the next test shows.
    answer.request_sent();
    for (const auto& line : c.lines) answer.take_line(line);
    EXPECT_EQ(shown(answer), c.shown);
  }
}

// A proxy's reply to CONNECT comes before the request of its connection: its
// status and headers (a nonce, a wait) are never the server's.
TEST(AnswerHeadersTest, WhatComesBeforeARequestWentOutIsNobodysAnswer) {
  AnswerHeaders answer;
  for (const char* line : {"HTTP/1.1 200 Connection Established", "DPoP-Nonce: proxy", ""}) {
    answer.take_line(line);
  }
  // Neither the proxy's status nor its nonce may be kept.
  EXPECT_EQ(shown(answer), "0");
  answer.request_sent();
  for (const char* line : {"HTTP/1.1 401 x", "DPoP-Nonce: server", ""}) answer.take_line(line);
  EXPECT_EQ(shown(answer), "401 [DPoP-Nonce=server] answered");
}

TEST(AnswerHeadersTest, ARequestAwaitsItsAnswerUntilAFinalStatusLineComes) {
  AnswerHeaders answer;
  EXPECT_FALSE(answer.awaiting_answer());
  answer.request_sent();
  EXPECT_TRUE(answer.awaiting_answer());
  answer.take_line("HTTP/1.1 100 Continue");
  answer.take_line("");
  EXPECT_TRUE(answer.awaiting_answer()) << "an interim answer may still be followed by a loss";
  answer.take_line("HTTP/1.1 307 x");
  // The status line alone ends the wait; neither headers nor the closing empty line have come yet.
  EXPECT_FALSE(answer.awaiting_answer());
  answer.clear();
  answer.request_sent();
  EXPECT_TRUE(answer.awaiting_answer());
}

}  // namespace
}  // namespace halvane
