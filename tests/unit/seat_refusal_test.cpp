/*
 * Pins down how an answer from the seat that is not a usable result becomes the error object
 * handed on. Each row describes one HTTP answer; the loop builds a SeatAnswer from it, has the
 * body read as JSON, passes both to seat_refusal and compares the written error. A well-formed
 * JSON-RPC error in the body decides the outcome first, and only without one do the status, the
 * challenge and the body's error word count.
 */
#include "seat/seat_refusal.hpp"

#include <gtest/gtest.h>

#include "lib/json_text.hpp"

namespace halvane {
namespace {

// One answer from the seat and the error it must become. The first member only names the row in a
// failure; the next four are copied into the SeatAnswer.
struct Case {
  const char* label;
  std::uint16_t status;
  std::string body;
  // Challenge values, one string for each. The 403 row with an empty body depends on them: both
  // the word insufficient_scope and the scope list in its message come from here.
  std::vector<std::string> authenticate;
  // Seconds to wait, already parsed. Without a value the 429 row falls back to 60 and the empty
  // 503 row to 30, and the fallback shows up in both data and message. A passed-through RPC error
  // ignores it: the 503 row with code 7 has 5 here and no retry_after in its error.
  std::optional<std::uint64_t> retry_after;
  std::string error;  // the error object as written
};

// This text is spliced into a raw JSON literal below without escaping, so it must stay free of
// double quotes, backslashes and line breaks.
const std::string kUnauthorized =
    "The seat did not accept the seat token, twice. Check that --issuer is the issuer this seat "
    "takes tokens from, and that this machine's clock is right.";

// An RPC error counts as well formed only with a message and an integer code that fits a signed
// 64-bit number: 9223372036854775807 passes, one more does not, and 1e2 fails although it equals
// 100. The entitlement text needs both code -32040 and the word entitlement_required. It then
// appends tool and plan to the message, so "Upgrade needed" becomes "Upgrade needed. deploy is not
// in your plan (team).", with "this tool" and "current" filling in for a missing or non-string
// value.
TEST(SeatRefusalTest, EveryAnswerBecomesItsError) {
  // In the HTTP rows 401 gives 1401, 403 and 413 give 1403, 429 gives 1429, and the rest give
  // 1503, even a 200 or 201 whose body has a result. The seat's own word survives in the 500 row,
  // while an unlisted 403 word becomes "forbidden" and loses its description.
  const Case cases[] = {
      // Pass-through of the seat's own JSON-RPC error, whatever the status.
      {"RPC error without data", 200, R"({"error":{"code":-32602,"message":"bad args"},"id":1})", {},
       std::nullopt, R"({"code":-32602,"message":"bad args"})"},
      {"RPC error data of any type, no http_status", 503,
       R"({"error":{"code":7,"data":[1,"x"],"message":"m"}})", {}, 5,
       R"({"code":7,"data":[1,"x"],"message":"m"})"},
      {"RPC error wins over a second 401", 401, R"({"error":{"code":-1,"message":"no"}})",
       {R"(DPoP error="invalid_token")"}, std::nullopt, R"({"code":-1,"message":"no"})"},
      {"RPC error with the largest code", 200,
       R"({"error":{"code":9223372036854775807,"message":"m"}})", {}, std::nullopt,
       R"({"code":9223372036854775807,"message":"m"})"},
      {"entitlement", 200,
       R"({"error":{"code":-32040,"data":{"error":"entitlement_required","plan":"team","tool":"deploy"},"message":"Upgrade needed"}})",
       {}, std::nullopt,
       R"({"code":-32040,"data":{"error":"entitlement_required","plan":"team","tool":"deploy"},"message":"Upgrade needed. deploy is not in your plan (team)."})"},
      {"entitlement without tool and plan", 200,
       R"({"error":{"code":-32040,"data":{"error":"entitlement_required","plan":3},"message":"M"}})",
       {}, std::nullopt,
       R"({"code":-32040,"data":{"error":"entitlement_required","plan":3},"message":"M. this tool is not in your plan (current)."})"},
      {"entitlement word with another code", 200,
       R"({"error":{"code":-32041,"data":{"error":"entitlement_required"},"message":"M"}})", {},
       std::nullopt, R"({"code":-32041,"data":{"error":"entitlement_required"},"message":"M"})"},
      {"-32040 with another word", 200,
       R"({"error":{"code":-32040,"data":{"error":"other","tool":"t"},"message":"M"}})", {},
       std::nullopt, R"({"code":-32040,"data":{"error":"other","tool":"t"},"message":"M"})"},
      // Malformed RPC errors fall to the HTTP table.
      {"code with a fraction", 200, R"({"error":{"code":1.5,"message":"m"}})", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":200,"source":"seat"},"message":"The seat answered HTTP 200 with nothing this program reads."})"},
      {"code written with an exponent", 200, R"({"error":{"code":1e2,"message":"m"}})", {},
       std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":200,"source":"seat"},"message":"The seat answered HTTP 200 with nothing this program reads."})"},
      {"code above the signed range", 500,
       R"({"error":{"code":9223372036854775808,"message":"m"}})", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":500,"source":"seat"},"message":"The seat answered HTTP 500 with nothing this program reads."})"},
      {"code as a string", 200, R"({"error":{"code":"1","message":"m"}})", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":200,"source":"seat"},"message":"The seat answered HTTP 200 with nothing this program reads."})"},
      {"message missing", 200, R"({"error":{"code":1}})", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":200,"source":"seat"},"message":"The seat answered HTTP 200 with nothing this program reads."})"},
      // HTTP refusals.
      {"second 401", 401, "", {R"(DPoP error="invalid_token")"}, std::nullopt,
       R"({"code":1401,"data":{"error":"unauthorized","http_status":401,"source":"seat"},"message":")" +
           kUnauthorized + R"("})"},
      {"wrong tier with a description", 403,
       R"({"error":"wrong_tier","error_description":"This seat serves gold accounts only"})", {},
       std::nullopt,
       R"({"code":1403,"data":{"error":"wrong_tier","http_status":403,"source":"seat"},"message":"The seat refused this token: This seat serves gold accounts only."})"},
      {"wrong tier without a description", 403, R"({"error":"wrong_tier"})", {}, std::nullopt,
       R"({"code":1403,"data":{"error":"wrong_tier","http_status":403,"source":"seat"},"message":"The seat refused this token: it is for another class of server."})"},
      {"scope in the challenge", 403, "",
       {R"(DPoP error="insufficient_scope", scope="tools:read tools:call")"}, std::nullopt,
       R"({"code":1403,"data":{"error":"insufficient_scope","http_status":403,"source":"seat"},"message":"The seat refused: this token lacks the scope tools:read tools:call."})"},
      {"other 403 word", 403, R"({"error":"suspended","error_description":"x"})", {}, std::nullopt,
       R"({"code":1403,"data":{"error":"forbidden","http_status":403,"source":"seat"},"message":"The seat refused the request."})"},
      {"too large", 413, "", {}, std::nullopt,
       R"({"code":1403,"data":{"error":"too_large","http_status":413,"source":"seat"},"message":"The seat refused the request: it is larger than the seat reads (2 MiB)."})"},
      {"rate limited", 429, R"({"error":"slow_down"})", {}, 12,
       R"({"code":1429,"data":{"error":"rate_limited","http_status":429,"retry_after":12,"source":"seat"},"message":"The seat's request quota for this minute is used up: try again in 12 seconds."})"},
      {"rate limited without Retry-After", 429, "", {}, std::nullopt,
       R"({"code":1429,"data":{"error":"rate_limited","http_status":429,"retry_after":60,"source":"seat"},"message":"The seat's request quota for this minute is used up: try again in 60 seconds."})"},
      {"busy", 503, "", {}, 4,
       R"({"code":1503,"data":{"error":"busy","http_status":503,"retry_after":4,"source":"seat"},"message":"The seat is busy: try again in 4 seconds."})"},
      {"busy without Retry-After", 503, "", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"busy","http_status":503,"retry_after":30,"source":"seat"},"message":"The seat is busy: try again in 30 seconds."})"},
      {"500 with the seat's word and description", 500,
       R"({"error":"db_down","error_description":"The store is offline"})", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"db_down","http_status":500,"source":"seat"},"message":"The seat answered HTTP 500: The store is offline."})"},
      {"502 HTML", 502, "<html><body>Bad gateway</body></html>", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":502,"source":"seat"},"message":"The seat answered HTTP 502 with nothing this program reads."})"},
      {"200 whose result is a string", 200, R"({"id":1,"jsonrpc":"2.0","result":"ok"})", {},
       std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":200,"source":"seat"},"message":"The seat answered HTTP 200 with nothing this program reads."})"},
      {"201 with a result object", 201, R"({"result":{}})", {}, std::nullopt,
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":201,"source":"seat"},"message":"The seat answered HTTP 201 with nothing this program reads."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The members are filled by position. The content type is the same for all rows, even the HTML
    // one, so these rows say nothing about how it affects reading.
    SeatAnswer answer{c.status, "application/json", c.authenticate, c.retry_after, c.body};
    // Comparing the written text rather than parsed values also catches a changed member order or
    // a number written in another form.
    EXPECT_EQ(write_json(seat_refusal(answer, read_answer_value(answer)).to_json()), c.error);
  }
}

}  // namespace
}  // namespace halvane
