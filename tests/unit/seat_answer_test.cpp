/*
 * Checks how an HTTP answer from the seat turns into a result or a refusal. make_seat_answer first
 * reduces the raw headers to a few typed fields; the body is then read as JSON or as an event
 * stream, depending on the content type, and read_seat_answer decides whether the value counts as
 * success. Unreadable bodies come out as JSON null, which the tables write as "null".
 */
#include "seat/seat_answer.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

using nlohmann::json;

TEST(SeatAnswerTest, HeadersThatAreNotTextAreSkipped) {
  HttpResponse response;
  response.status = 503;
  // Header names match in any letter case. A value with a control byte, DEL or a non-ASCII byte is
  // dropped as if never sent, so the earlier Content-Type and Retry-After survive the bad ones
  // after them. A tab is allowed, which keeps the Bearer challenge.
  response.headers = {
      {"Content-Type", "application/json"},
      {"content-type", "text/event-stream\x01"},
      {"WWW-Authenticate", "DPoP error=\"a\""},
      {"www-authenticate", "DPoP error=\"\xC3\xA9\""},
      {"Www-Authenticate", "Bearer\tscope=\"x\""},
      {"Retry-After", "9"},
      {"retry-after", "\x7F"},
  };
  response.body = "body";
  const SeatAnswer answer = make_seat_answer(std::move(response));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.authenticate,
            (std::vector<std::string>{"DPoP error=\"a\"", "Bearer\tscope=\"x\""}));
  EXPECT_EQ(answer.retry_after, 9u);
  EXPECT_EQ(answer.body, "body");
}

TEST(SeatAnswerTest, TheLastReadableRetryAfterDecidesEvenWhenItIsNotSeconds) {
  HttpResponse response;
  // The date is readable text, so unlike a skipped value it replaces the 5. It is not a count of
  // seconds, and the outcome is no value at all.
  response.headers = {{"Retry-After", "5"}, {"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  EXPECT_EQ(make_seat_answer(std::move(response)).retry_after, std::nullopt);
}

TEST(SeatAnswerTest, FindsAParameterInTheFirstValueThatHasIt) {
  struct Case {
    const char* label;
    std::vector<std::string> values;
    std::optional<std::string> found;
  };
  // Values are searched in order and those without the parameter are passed over: the Bearer realm
  // has no error, so "a" is found before "b". A parameter that is present but empty differs from
  // one that is missing, which gives nullopt.
  const Case cases[] = {
      {"quoted", {R"(DPoP error="use_dpop_nonce", error_description="x")"}, "use_dpop_nonce"},
      {"first value wins", {R"(Bearer realm="r")", R"(DPoP error="a")", R"(DPoP error="b")"}, "a"},
      {"unclosed runs to the end", {R"(DPoP error="open)"}, "open"},
      {"empty value", {R"(DPoP error="")"}, ""},
      {"unquoted does not count", {"DPoP error=use_dpop_nonce"}, std::nullopt},
      {"case-sensitive", {R"(DPoP Error="x")"}, std::nullopt},
      // A plain substring search: a longer name ending in the one sought matches.
      {"substring", {R"(DPoP my_error="z")"}, "z"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_authenticate_parameter(c.values, "error"), c.found);
  }
}

TEST(SeatAnswerTest, EventStreamGivesTheLastEventWithResultOrError) {
  struct Case {
    const char* label;
    std::string text;
    const char* value;  // written JSON
  };
  // Data lines of one event are joined with a line feed before parsing. Between JSON tokens that
  // is mere whitespace, so [1, and 2] join well; between the digits 1 and 2 it breaks the number.
  // An event that fails to parse, or has neither result nor error, leaves the last good candidate
  // standing.
  const Case cases[] = {
      {"progress then result",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "id: 2\ndata: {\"id\":1,\"result\":{\"ok\":true}}\n\n",
       R"({"id":1,"result":{"ok":true}})"},
      {"error after result wins", "data: {\"result\":{}}\n\ndata: {\"error\":{\"code\":1}}\n\n",
       R"({"error":{"code":1}})"},
      {"CRLF lines, no space after colon", "data:{\"result\":{\"a\":1}}\r\n\r\n",
       R"({"result":{"a":1}})"},
      {"last event needs no blank line", ": comment\ndata: {\"result\":{}}", R"({"result":{}})"},
      {"data lines join with a line feed", "data: {\"result\":\ndata: {\"n\":[1,\ndata: 2]}}\n\n",
       R"({"result":{"n":[1,2]}})"},
      {"a line feed between digits breaks the number",
       "data: {\"result\":{}}\n\ndata: {\"result\":{\"n\":1\ndata: 2}}\n\n", R"({"result":{}})"},
      {"unparsable event keeps the earlier candidate", "data: {\"result\":{}}\n\ndata: {oops\n\n",
       R"({"result":{}})"},
      {"DATA: is not a data field", "DATA: {\"result\":{}}\n\n", "null"},
      {"leading space before data", " data: {\"result\":{}}\n\n", "null"},
      {"notifications only", "data: {\"method\":\"x\"}\n\n", "null"},
      {"empty", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(write_json(read_event_stream(c.text)), c.value);
  }
}

TEST(SeatAnswerTest, ContentTypeChoosesHowTheBodyIsRead) {
  const std::string stream = "data: {\"result\":{\"s\":1}}\n\n";
  struct Case {
    const char* label;
    std::optional<std::string> content_type;
    std::string body;
    const char* value;
  };
  // The content type is matched by its exact lower-case spelling, with parameters allowed after
  // it. Under any other type the stream text is parsed as JSON, fails and gives null.
  const Case cases[] = {
      {"event stream with parameters", "text/event-stream; charset=utf-8", stream,
       R"({"result":{"s":1}})"},
      {"event stream spelled otherwise is JSON", "Text/Event-Stream", stream, "null"},
      {"no content type is JSON", std::nullopt, R"({"result":{}})", R"({"result":{}})"},
      {"invalid UTF-8 is replaced", "application/json", "{\"result\":{\"t\":\"a\xFF\"}}",
       "{\"result\":{\"t\":\"a\xEF\xBF\xBD\"}}"},
      {"HTML", "text/html", "<html></html>", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The empty braces and nullopt fill the challenge list and the retry delay, which play no part
    // in reading the body.
    SeatAnswer answer{200, c.content_type, {}, std::nullopt, c.body};
    EXPECT_EQ(write_json(read_answer_value(answer)), c.value);
  }
}

TEST(SeatAnswerTest, SuccessIsStatus200WithAResultObject) {
  struct Case {
    const char* label;
    std::uint16_t status;
    const char* body;
    const char* result;  // nullptr: a refusal
  };
  // A result object at status 200 wins even beside an error member. An array or null as result, or
  // another 2xx status such as 201, is a refusal.
  const Case cases[] = {
      {"result object", 200, R"({"id":9,"jsonrpc":"2.0","result":{"tools":[]}})",
       R"({"tools":[]})"},
      {"empty result", 200, R"({"result":{}})", "{}"},
      {"result beside an error", 200, R"({"error":{"code":1,"message":"m"},"result":{}})", "{}"},
      {"result array", 200, R"({"result":[]})", nullptr},
      {"result null", 200, R"({"result":null})", nullptr},
      {"status 201", 201, R"({"result":{}})", nullptr},
      {"not an object", 200, "[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SeatAnswer answer{c.status, "application/json", {}, std::nullopt, c.body};
    const auto outcome = read_seat_answer(answer);
    // Stops a case that disagrees before the dereference below, which needs a value.
    ASSERT_EQ(outcome.has_value(), c.result != nullptr);
    if (c.result) {
      EXPECT_EQ(write_json(*outcome), c.result);
    }
  }
}

}  // namespace
}  // namespace halvane
