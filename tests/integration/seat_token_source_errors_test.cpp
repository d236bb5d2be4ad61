/*
 * Runs a seat token source into one failure after another and compares the error it gives, written
 * as JSON, with the text in a table. A row's setup can change three things: what the peers answer,
 * what the store holds, and the parts the source is built from. The loop lays down a working
 * password sign-in first, lets the setup spoil it, then builds the source and asks for a token
 * once. That order matters, because the setup works on the store and parts that the source is
 * about to take.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json_text.hpp"
#include "support/token_peers.hpp"
#include "tokens/seat_token_source.hpp"

namespace halvane::test {
namespace {

using SeatTokenSourceErrorsTest = TokenPeersTest;

// Every error the token path makes, from the peers' real or scripted answers:
// code, message and data members in their wire order.
TEST_F(SeatTokenSourceErrorsTest, EveryFailureBecomesItsError) {
  using Setup = std::function<void(TokenPeersTest&, SeatTokenSourceParts&)>;
  // The setup gets the fixture for its store and helpers, and the parts by reference, so it can
  // alter one of them or replace them all before the source exists.
  struct Case {
    const char* label;
    Setup setup;
    std::string error;    // write_json of to_json(); "{url}" is the peer's address
    // When this is set, `error` stops in the middle of the message string, without the closing
    // quote and brace, because the rest of the text is not fixed by this program.
    bool prefix = false;  // the message ends with the HTTP client's own text
  };
  // Queues one answer for the issuer's next token request. The answer need not be a refusal: the
  // 201 row uses it to send a body that does hold an access token. The JSON is captured by value
  // because the setup runs long after this call has returned.
  auto issuer_refuses = [](nlohmann::json refusal) -> Setup {
    return [refusal](TokenPeersTest&, SeatTokenSourceParts&) {
      peer().admin("POST", "issuer-script", {{"refusals", {refusal}}});
    };
  };
  // Replaces the good password record that the loop has just stored; `nullopt` leaves the store
  // readable but empty, which is a different error from a store that cannot be read.
  auto saved = [](std::optional<std::string> text) -> Setup {
    return [text](TokenPeersTest& t, SeatTokenSourceParts&) { t.store_->set_saved(text); };
  };
  // Gives a fixed answer to a whole route, written as method and path, where `issuer_refuses` goes
  // through the issuer's own script.
  auto script = [](std::string route, nlohmann::json answer) -> Setup {
    return
        [route, answer](TokenPeersTest&, SeatTokenSourceParts&) { peer().script(route, answer); };
  };
  // The other origin's metadata names this issuer and would be taken: what
  // decides is where it came from.
  auto redirected_elsewhere = [](TokenPeersTest&, SeatTokenSourceParts&) {
    std::string elsewhere = peer().url();
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
    peer().script(
        "GET /other-metadata",
        {{"status", 200},
         {"body", {{"issuer", peer().url()}, {"token_endpoint", peer().url() + "/token"}}}});
    peer().script("GET /.well-known/oauth-authorization-server",
                  {{"status", 302}, {"headers", {{"Location", elsewhere + "/other-metadata"}}}});
  };
  // The later rows fix how Retry-After is read. "+7" counts as 7 and shows up both as
  // `retry_after` and in the message. A date is not turned into seconds: `retry_after` is left out
  // and the message falls back to 60 for a 429. A 503 without the header falls back to 30, and
  // with "12" it says 12.
  const Case
      cases[] =
          {
              {"store cannot be read",
               [](TokenPeersTest& t, SeatTokenSourceParts&) {
                 t.store_->fail_reads("no session bus");
               },
               R"({"code":1503,"data":{"error":"no_credential_store","source":"shim"},"message":"the system's credential store is not available (no session bus). This program keeps a sign-in nowhere else, so it cannot go on."})"},
              {"nothing saved", saved(std::nullopt),
               R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"Not signed in: run `halvane-mcp login` on this machine, then try again."})"},
              {"device sign-in saved",
               saved(
                   R"({"client_id":"a","fingerprint":"","issuer":"https://i","key":"AAAA","kind":"device","refresh_token":"r","resource":"https://s"})"),
               R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"the saved sign-in is a device sign-in, not a password one"})"},
              {"saved text unreadable", saved("{\"signin\":"),
               R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"the saved sign-in is not readable: run `halvane-mcp login` again"})"},
              {"sign-in address not https",
               [](TokenPeersTest& t, SeatTokenSourceParts&) {
                 // The record differs from a good one only in its sign-in address. The expected
                 // message names the https rule, not a failed connection, so the scheme has to be
                 // what stops the call.
                 t.store_->set_saved(t.password_record("rt", "http://127.0.0.1:1/auth/v1"));
               },
               R"({"code":1503,"data":{"error":"sign_in_unreachable","source":"sign-in"},"message":"the sign-in service must be reached over https"})"},
              {"sign-in service down",
               [](TokenPeersTest&, SeatTokenSourceParts&) {
                 // The status appears only in the message here: errors from the sign-in service
                 // carry no `http_status` member, unlike the issuer's refusals further down. The
                 // body text is not passed on.
                 peer().admin("POST", "signin-script",
                              {{"refusals", {{{"status", 503}, {"body", "maintenance"}}}}});
               },
               R"({"code":1503,"data":{"error":"sign_in_unreachable","source":"sign-in"},"message":"the sign-in service could not be reached: it answered HTTP 503"})"},
              {"refresh token used up",
               [](TokenPeersTest& t, SeatTokenSourceParts&) {
                 // The token is spent at the peer first and saved afterwards, so the store still
                 // holds the very token that gets refused. Were a newer one saved there, the
                 // source would try that one instead of giving this error.
                 const std::string used = t.seed_refresh_token();
                 peer().admin("POST", "signin-use", {{"refresh_token", used}});
                 t.store_->set_saved(t.password_record(used));
               },
               R"({"code":1401,"data":{"error":"sign_in_expired","source":"sign-in"},"message":"The saved sign-in is no longer accepted (Invalid Refresh Token: Already Used (HTTP 400)): run `halvane-mcp login` again."})"},
              {"exchange refused twice",
               [](TokenPeersTest&, SeatTokenSourceParts&) {
                 // Two refusals are needed: after the first `invalid_grant` the source renews the
                 // sign-in and exchanges again, so a single one would end in a token.
                 const nlohmann::json refusal = {{"status", 400},
                                                 {"body", {{"error", "invalid_grant"}}}};
                 peer().admin("POST", "issuer-script", {{"refusals", {refusal, refusal}}});
               },
               R"({"code":1401,"data":{"error":"invalid_grant","source":"issuer"},"message":"The issuer does not accept this sign-in: run `halvane-mcp login` again, and check that it is the sign-in service this issuer takes."})"},
              {"device grant refused",
               [](TokenPeersTest& t, SeatTokenSourceParts& parts) {
                 // Swaps the password parts for device ones. This row registers no device grant at
                 // the peer, so the refusal is the peer's real answer; code and error name match
                 // the row above, and only the message tells the two kinds of sign-in apart.
                 parts = t.device_parts("revoked");
               },
               R"({"code":1401,"data":{"error":"invalid_grant","source":"issuer"},"message":"The issuer no longer accepts this agent's device sign-in (it was revoked, ran out, or the seat is gone): run `halvane-mcp login --device` again."})"},
              {"nonce demanded twice",
               [](TokenPeersTest&, SeatTokenSourceParts&) {
                 // One demand would be met by a second request carrying the nonce it brought. The
                 // second demand within the same call ends it.
                 peer().admin("POST", "issuer-script", {{"nonceDemands", 2}});
               },
               R"({"code":1503,"data":{"error":"use_dpop_nonce","source":"issuer"},"message":"The issuer keeps asking for a new proof nonce and gave no token."})"},
              {"metadata not found",
               [](TokenPeersTest&, SeatTokenSourceParts& parts) { parts.issuer += "/elsewhere"; },
               R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer at {url}/elsewhere could not be used: its metadata answered HTTP 404"})"},
              {"metadata of another issuer",
               script("GET /.well-known/oauth-authorization-server",
                      {{"status", 200},
                       {"body",
                        {{"issuer", "https://other.test"},
                         {"token_endpoint", "https://other.test/t"}}}}),
               R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer at {url} could not be used: its metadata is for another issuer"})"},
              {"issuer unreachable",
               [](TokenPeersTest&, SeatTokenSourceParts& parts) {
                 // The address is fixed, so the expected text spells it out instead of using
                 // "{url}". Why the connection failed is worded by the HTTP client, hence the
                 // prefix match.
                 parts.issuer = "https://127.0.0.1:1";
               },
               R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer at https://127.0.0.1:1 could not be used: )",
               true},
              {"token endpoint hangs up", script("POST /token", {{"hangUp", "before"}}),
               R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer could not be reached: )",
               true},
              {"answer without a token",
               script("POST /token", {{"status", 200}, {"body", {{"token_type", "DPoP"}}}}),
               R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer's answer carried no token."})"},
              {"proof refused, with Retry-After",
               issuer_refuses({{"status", 400},
                               {"body", {{"error", "invalid_dpop_proof"}}},
                               {"headers", {{"Retry-After", "5"}}}}),
               R"({"code":1403,"data":{"error":"invalid_dpop_proof","http_status":400,"retry_after":5,"source":"issuer"},"message":"The issuer did not accept this program's proof of its key. Check that this machine's clock is right."})"},
              {"seat not registered",
               [](TokenPeersTest&, SeatTokenSourceParts& parts) {
                 // Nothing is scripted: the sign-in is good and the exchange is really made, but
                 // for an address that differs from the registered seat.
                 parts.seat = "https://seat.test/other";
               },
               R"({"code":1403,"data":{"error":"invalid_target","http_status":400,"source":"issuer"},"message":"The issuer gives this sign-in no token for this seat: either the seat's address is not exactly the one registered, or this account may not use it."})"},
              {"429 with Retry-After +7",
               issuer_refuses({{"status", 429}, {"headers", {{"Retry-After", "+7"}}}}),
               R"({"code":1429,"data":{"error":"","http_status":429,"retry_after":7,"source":"issuer"},"message":"The issuer is being asked for tokens too often: try again in 7 seconds."})"},
              {"429 with a date",
               issuer_refuses({{"status", 429},
                               {"body", {{"error", "slow_down"}}},
                               {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}),
               R"({"code":1429,"data":{"error":"slow_down","http_status":429,"source":"issuer"},"message":"The issuer is being asked for tokens too often: try again in 60 seconds."})"},
              {"503 without a body", issuer_refuses({{"status", 503}}),
               R"({"code":1503,"data":{"error":"","http_status":503,"source":"issuer"},"message":"The issuer is busy: try again in 30 seconds."})"},
              {"503 with Retry-After",
               issuer_refuses(
                   {{"status", 503}, {"headers", {{"Retry-After", "12"}}}, {"body", "busy"}}),
               R"({"code":1503,"data":{"error":"","http_status":503,"retry_after":12,"source":"issuer"},"message":"The issuer is busy: try again in 12 seconds."})"},
              {"201 with a token",
               issuer_refuses({{"status", 201}, {"body", {{"access_token", "x"}}}}),
               R"({"code":1503,"data":{"error":"","http_status":201,"source":"issuer"},"message":"The issuer answered HTTP 201 and gave no token."})"},
              {"nonce demand without a nonce",
               issuer_refuses({{"status", 400}, {"body", {{"error", "use_dpop_nonce"}}}}),
               R"({"code":1503,"data":{"error":"use_dpop_nonce","http_status":400,"source":"issuer"},"message":"The issuer answered HTTP 400 and gave no token."})"},
              {"metadata redirected to another origin", redirected_elsewhere,
               R"({"code":1503,"data":{"error":"issuer_unreachable","source":"issuer"},"message":"The issuer at {url} could not be used: redirected to another origin"})"},
          };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows share one peer, so this has to come before anything the row sets up there, the
    // seeded refresh token included.
    peer().reset();
    // A new store for each row keeps failing reads or odd saved text from reaching the next one.
    // It must be in place before `password_parts()`, which builds on `store_`; a setup that later
    // calls `store_->set_saved` then changes the same object the source reads.
    store_ = std::make_shared<MemorySignInStore>(password_record(seed_refresh_token()));
    auto parts = password_parts();
    c.setup(*this, parts);
    auto source = make_source(std::move(parts));

    auto token = get(*source);
    // Stops the whole test, not just this row, since `token.error()` below may not be called on a
    // result that holds a token. The comparisons further down use EXPECT, so a wrong text still
    // lets the remaining rows run.
    ASSERT_FALSE(token) << *token;
    std::string expected = c.error;
    // Replaces the first "{url}" only, which is enough as no row has two; 5 is its length. The
    // peer's address is known only at run time, so the table cannot contain it.
    if (auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, peer().url());
    }
    const std::string got = write_json(token.error().to_json());
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(expected)) << got;
      // The 2 stands for the closing quote and brace. With an empty client text, `got` would be
      // exactly `expected.size() + 2` long and fail, so at least one character of the client's own
      // is required.
      EXPECT_GT(got.size(), expected.size() + 2) << "the HTTP client's text is missing";
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
}  // namespace halvane::test
