/*
 * Builds an error through each factory function in a table, turns it into JSON with `to_json` and
 * `write_json`, and compares the result with literal text. The comparison is on the whole string,
 * so a changed word, a reordered key or an extra member fails a row. Several kinds share a numeric
 * code, for example 1503 for a locked keyring, a busy seat and an unreachable issuer, so
 * `data.error`, `data.source` and the message carry the difference. The rows share no state, and
 * their order has no effect on the result.
 */
#include "base/failures.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

// The exact error object of each kind, as the agent reads it in an error reply.
TEST(FailuresTest, EachKindHasItsFixedCodeSourceWordAndWording) {
  struct Case {
    const char* label;
    // Built while the table itself is initialised, so every factory has run before the first row
    // is compared. An exception from one of them would end the test with no row checked.
    BridgeError error;
    // The complete serialised object, with the keys at both levels in alphabetical order. Members
    // that do not apply are left out rather than written as null: `not_signed_in()`, for instance,
    // has neither `http_status` nor `retry_after`.
    std::string text;
  };
  // Optional arguments are where the rows differ most. `seat_rate_limited(std::nullopt)` puts 60
  // in both `retry_after` and the message, while `issuer_rate_limited` without a wait says 60
  // seconds in the message but has no `retry_after` member. An empty issuer error word stays an
  // empty string in `data.error`. `seat_unexpected_answer` keeps the HTTP status in `http_status`
  // (500 or 502) under the same code 1503; given a word and a text it uses both and closes the
  // sentence with a full stop, and given neither it falls back to `unexpected_answer` and a fixed
  // sentence.
  const Case cases[] = {
      {"store failure", no_credential_store("the keyring is locked"),
       R"({"code":1503,"data":{"error":"no_credential_store","source":"shim"},"message":"the keyring is locked"})"},
      {"nothing saved", not_signed_in(),
       R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"Not signed in: run `halvane-mcp login` on this machine, then try again."})"},
      {"saved sign-in unusable", saved_sign_in_unusable("the saved sign-in is not readable"),
       R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"the saved sign-in is not readable"})"},
      {"seat proof", seat_proof_failed("no signature"),
       R"({"code":1503,"data":{"error":"proof_failed","source":"shim"},"message":"no signature"})"},
      {"seat not reached", seat_unreachable("Couldn't connect to server"),
       R"({"code":1503,"data":{"error":"seat_unreachable","source":"shim"},"message":"The seat could not be reached: Couldn't connect to server"})"},
      {"seat answer unread", seat_answer_unreadable("Transferred a partial file"),
       R"({"code":1503,"data":{"error":"seat_unreachable","source":"shim"},"message":"The seat's answer could not be read: Transferred a partial file"})"},
      {"seat quota by default", seat_rate_limited(std::nullopt),
       R"({"code":1429,"data":{"error":"rate_limited","http_status":429,"retry_after":60,"source":"seat"},"message":"The seat's request quota for this minute is used up: try again in 60 seconds."})"},
      {"seat busy, its own wait", seat_busy(4),
       R"({"code":1503,"data":{"error":"busy","http_status":503,"retry_after":4,"source":"seat"},"message":"The seat is busy: try again in 4 seconds."})"},
      {"seat's own word", seat_unexpected_answer(500, "db_down", "The store is offline"),
       R"({"code":1503,"data":{"error":"db_down","http_status":500,"source":"seat"},"message":"The seat answered HTTP 500: The store is offline."})"},
      {"seat without a word", seat_unexpected_answer(502, std::nullopt, std::nullopt),
       R"({"code":1503,"data":{"error":"unexpected_answer","http_status":502,"source":"seat"},"message":"The seat answered HTTP 502 with nothing this program reads."})"},
      {"issuer not reached", issuer_unreachable("cancelled"),
       R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer could not be reached: cancelled"})"},
      {"issuer metadata", issuer_unusable("https://id.example", "its metadata is not JSON"),
       R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer at https://id.example could not be used: its metadata is not JSON"})"},
      {"issuer without token", issuer_gave_no_token(),
       R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer's answer carried no token."})"},
      {"issuer proof", issuer_proof_failed("no signature"),
       R"({"code":1503,"data":{"error":"proof_failed","source":"issuer"},"message":"no signature"})"},
      {"issuer quota without a wait", issuer_rate_limited({429, "", std::nullopt}),
       R"({"code":1429,"data":{"error":"","http_status":429,"source":"issuer"},"message":"The issuer is being asked for tokens too often: try again in 60 seconds."})"},
      {"issuer busy with a wait", issuer_busy({503, "temporarily_unavailable", 12}),
       R"({"code":1503,"data":{"error":"temporarily_unavailable","http_status":503,"retry_after":12,"source":"issuer"},"message":"The issuer is busy: try again in 12 seconds."})"},
      {"issuer target", issuer_refused_target({400, "invalid_target", std::nullopt}),
       R"({"code":1403,"data":{"error":"invalid_target","http_status":400,"source":"issuer"},"message":"The issuer gives this sign-in no token for this seat: either the seat's address is not exactly the one registered, or this account may not use it."})"},
      {"device grant", device_sign_in_refused(),
       R"({"code":1401,"data":{"error":"invalid_grant","source":"issuer"},"message":"The issuer no longer accepts this agent's device sign-in (it was revoked, ran out, or the seat is gone): run `halvane-mcp login --device` again."})"},
      {"password grant", password_sign_in_refused(),
       R"({"code":1401,"data":{"error":"invalid_grant","source":"issuer"},"message":"The issuer does not accept this sign-in: run `halvane-mcp login` again, and check that it is the sign-in service this issuer takes."})"},
      {"nonce twice", issuer_nonce_repeated(),
       R"({"code":1503,"data":{"error":"use_dpop_nonce","source":"issuer"},"message":"The issuer keeps asking for a new proof nonce and gave no token."})"},
      {"sign-in not reached", sign_in_unreachable("the sign-in service could not be reached: x"),
       R"({"code":1503,"data":{"error":"sign_in_unreachable","source":"sign-in"},"message":"the sign-in service could not be reached: x"})"},
      {"sign-in expired", sign_in_expired("refresh token revoked"),
       R"({"code":1401,"data":{"error":"sign_in_expired","source":"sign-in"},"message":"The saved sign-in is no longer accepted (refresh token revoked): run `halvane-mcp login` again."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A mismatch does not stop the loop, so one run reports every row that differs, each under its
    // label.
    EXPECT_EQ(write_json(c.error.to_json()), c.text);
  }
}

}  // namespace
}  // namespace halvane
