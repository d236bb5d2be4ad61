/*
 * Runs the sign-in client against a local peer process and checks both what the client returns and
 * what the peer received. One peer serves the whole suite and is reset before each test; each test
 * builds its client from the peer's address and CA bundle. Client calls are handed to
 * runtime_.run(), which gives back a value or an error, so each test reads as a plain sequence.
 */
#include "signin/signin_client.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json_text.hpp"
#include "platform/runtime.hpp"
#include "support/peer_process.hpp"

namespace halvane::test {
namespace {

class SignInClientTest : public ::testing::Test {
 public:
  // The peer is started once for the suite, so tests must not rely on anything an earlier one left
  // in it.
  static void SetUpTestSuite() {
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"tests/peers/signin_peer.mjs"});
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override { peer_->reset(); }

  SignInClient client(std::string key = "pk-test") {
    auto made = SignInClient::make(peer_->url(), key, peer_->ca_bundle());
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  // Static because the suite-wide set-up has no fixture object; runtime_ below is new for each
  // test.
  static inline std::unique_ptr<PeerProcess> peer_;
  Runtime runtime_;
};

TEST_F(SignInClientTest, MakeBuildsTheClientFirstThenChecksTheAddress) {
  struct Case {
    const char* label;
    std::string address;
    std::optional<TrustBundle> bundle;
    std::string message;
  };
  // The first row has two faults, a broken bundle and a plain http address, and expects the
  // bundle's error. That pins the order of the checks; the other rows pass no bundle, so only the
  // address can fail.
  const Case cases[] = {
      {"bad bundle before bad address", "http://x",
       TrustBundle{"-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n"},
       "builder error"},
      {"not https", "http://x", std::nullopt, "the sign-in service must be reached over https"},
      {"no host", "https:///", std::nullopt,
       "https:///: expected https://HOST or https://HOST/auth/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = SignInClient::make(c.address, "pk", c.bundle);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.message);
  }
}

TEST_F(SignInClientTest, PasswordRefreshAndEndSession) {
  auto signin = client();
  auto session = runtime_.run(signin.password("ada@example.test", "correct horse"));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->expires_in, 3600u);

  auto renewed = runtime_.run(signin.refresh(session->refresh_token.view()));
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_NE(renewed->refresh_token, session->refresh_token);
  // The service rotates refresh tokens: the first one is spent.
  auto spent = runtime_.run(signin.refresh(session->refresh_token.view()));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(),
            "the sign-in service refused: Invalid Refresh Token: Already Used (HTTP 400)");

  auto ended = runtime_.run(signin.end_session(renewed->access_token.view()));
  EXPECT_TRUE(ended) << ended.error().text();
  // Ending the same session twice must surface the refusal, not pass as success.
  auto again = runtime_.run(signin.end_session(renewed->access_token.view()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail, "invalid JWT: session not found (HTTP 401)");

  // What went over the wire: key, content type, compact JSON in byte order.
  const auto log = peer_->log();
  // Refused calls are logged too: 0 is the password, 1 the refresh, 2 the spent refresh, 3 the end
  // of the session and 4 its repeat. The indexes below depend on this order.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["path"], "/auth/v1/token?grant_type=password");
  EXPECT_EQ(log[0]["body"], R"({"email":"ada@example.test","password":"correct horse"})");
  EXPECT_EQ(log[0]["headers"]["apikey"], "pk-test");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_EQ(log[1]["path"], "/auth/v1/token?grant_type=refresh_token");
  // The token is known only at run time, so the expected body is built here instead of being
  // written out as a literal.
  EXPECT_EQ(log[1]["body"],
            write_json({{"refresh_token", std::string(session->refresh_token.view())}}));
  EXPECT_EQ(log[3]["path"], "/auth/v1/logout?scope=local");
  EXPECT_EQ(log[3]["headers"]["authorization"],
            "Bearer " + std::string(renewed->access_token.view()));
  EXPECT_EQ(log[3]["body"], "");
  // Its own two headers and what the client adds; no form Content-Type.
  std::set<std::string> names;
  // Comparing the whole set of names makes an unexpected extra header fail the test, not just a
  // missing one.
  for (const auto& [name, value] : log[3]["headers"].items()) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{"accept", "apikey", "authorization", "content-length", "host"}));
}

TEST_F(SignInClientTest, FailuresOfEachKind) {
  auto signin = client();
  auto wrong = runtime_.run(signin.password("ada@example.test", "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "the sign-in service refused: Invalid login credentials (HTTP 400)");

  // The temporary client lives until the end of the full expression, so it outlasts the run() that
  // uses it.
  auto no_key = runtime_.run(client("pk-other").password("ada@example.test", "correct horse"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text(), "the sign-in service refused: Invalid API key (HTTP 401)");

  // A status of 200 is not enough: this answer has an access token but no refresh token, and must
  // give an error instead of a half-filled session.
  peer_->script("POST /auth/v1/token", {{"status", 200}, {"body", {{"access_token", "a"}}}});
  auto no_session = runtime_.run(signin.refresh("rt"));
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().text(),
            "the sign-in service could not be reached: the answer carried no session");

  // An empty 204 counts as success when a session is ended.
  peer_->script("POST /auth/v1/logout", {{"status", 204}});
  EXPECT_TRUE(runtime_.run(signin.end_session("anything")));

  peer_->script("POST /auth/v1/token", {{"hangUp", "before"}});
  auto gone = runtime_.run(signin.refresh("rt"));
  ASSERT_FALSE(gone);
  // Only the kind is pinned for a dropped connection; the detail must merely say something, so its
  // wording may change.
  EXPECT_EQ(gone.error().kind, SignInError::Kind::kUnreachable);
  EXPECT_FALSE(gone.error().detail.empty());
}

}  // namespace
}  // namespace halvane::test
