// Reading text that carries a secret (the saved sign-in, the issuer's and the
// sign-in service's answers, the device sign-in's answers) leaves no copy of
// the secret in memory the process frees. Each case reads a canary made at run
// time, under the freed-memory watch, through the code path the program uses.
// The secret comes last in each text: a parser's scratch buffer, reused from
// string to string, then still holds all of it when it is freed.
//
// The test itself never frees a buffer holding the canary's plain bytes,
// whose stale contents a later allocation inside the watch could free again:
// texts are built in place in a wiping buffer, and answers are scripted with
// the canary written as escapes that only the peer decodes.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/login_device.hpp"
#include "base/base64.hpp"
#include "base/saved_sign_in.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_string.hpp"
#include "signin/signin_client.hpp"
#include "support/freed_memory_watch.hpp"
#include "support/memory_diagnostic_sink.hpp"
#include "support/memory_sign_in_store.hpp"
#include "support/peer_process.hpp"
#include "tokens/grant_answer.hpp"

namespace halvane::test {
namespace {

using nlohmann::json;

// Random letters, so that only this run's copies can hold them.
std::string canary() {
  std::random_device random;
  std::string text;
  text.reserve(32);
  for (int i = 0; i < 32; ++i) text.push_back(static_cast<char>('a' + random() % 26));
  return text;
}

// The text as JSON escapes, as the admin calls below carry the canary.
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// The parts joined in a buffer reserved up front, so that it never moves.
SecretString joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  SecretString text;
  text.mutable_value().reserve(size);
  for (const auto part : parts) text.mutable_value().append(part);
  return text;
}

json answer(int status, std::string body) {
  return {{"status", status},
          {"headers", json::array({json::array({"Content-Type", "application/json"})})},
          {"body", std::move(body)}};
}

class SecretAnswersMemoryTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { peer_ = std::make_unique<PeerProcess>(); }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    if (!FreedMemoryWatch::available()) GTEST_SKIP() << "sanitizer builds bring their own free()";
    peer_->reset();
  }

  static void script(const std::string& route, const std::string& body) {
    peer_->script(route, json::array({answer(200, body)}));
  }

  // Scripts JSON answers given as the inside of a JSON string, with the
  // canary as escapes (escaped()): the admin call is written by hand, since
  // a JSON value would hold the decoded text, and only the peer decodes it.
  void script_hidden(const std::string& route,
                     const std::vector<std::pair<int, std::string>>& bodies) {
    std::string answers;
    for (const auto& [status, body] : bodies) {
      if (!answers.empty()) answers += ",";
      answers += R"({"status":)" + std::to_string(status) +
                 R"(,"headers":[["Content-Type","application/json"]],"body":")" + body + R"("})";
    }
    const std::string admin = R"({"route":")" + route + R"(","answers":[)" + answers + "]}";
    auto client = HttpsClient::build(peer_->ca_bundle(), {});
    ASSERT_TRUE(client) << client.error();
    auto sent = runtime_.run(client->send(
        {"POST", peer_->url() + "/__admin/script", {{"Content-Type", "application/json"}}, admin}));
    ASSERT_TRUE(sent && sent->status == 200);
  }

  static inline std::unique_ptr<PeerProcess> peer_;
  Runtime runtime_;
};

TEST_F(SecretAnswersMemoryTest, ReadingTheSavedSignIn) {
  const std::string secret = canary();
  // The key's text is the canary itself: 32 letters decode as base64.
  const SecretString password =
      joined({R"({"key":"pk","signin":"https://signin.test/auth/v1","refresh_token":"rt-)", secret,
              R"("})"});
  const SecretString device =
      joined({R"({"client_id":"agent","fingerprint":"","issuer":"https://issuer.test","key":")",
              secret, R"(","kind":"device","refresh_token":"rt-)", secret,
              R"(","resource":"https://seat.test/mcp","extra":["rt-)", secret, R"("]})"});
  const SecretString unreadable = joined({R"({"key":"pk","refresh_token":"rt-)", secret, R"("})"});
  struct Case {
    const char* label;
    const SecretString* text;
  };
  for (const Case& c :
       {Case{"password", &password}, Case{"device", &device}, Case{"unreadable", &unreadable}}) {
    SCOPED_TRACE(c.label);
    FreedMemoryWatch watch(secret);
    { const LoadedSignIn loaded = read_saved_sign_in(c.text->view()); }
    EXPECT_EQ(watch.hits(), 0u);
  }
}

// A saved key whose text turns bad partway has already been decoded up to
// there: those bytes are the key's own.
TEST(SecretKeyTextMemoryTest, AKeyThatTurnsBadPartwayLeavesNoDecodedBytes) {
  if (!FreedMemoryWatch::available()) GTEST_SKIP() << "sanitizer builds bring their own free()";
  const std::string secret = canary();
  const std::vector<std::uint8_t> bytes(secret.begin(), secret.end());
  SecretString text(base64_encode(bytes));
  text.append("!!!!");
  FreedMemoryWatch watch(secret);
  EXPECT_FALSE(base64_decode(text.view()));
  EXPECT_EQ(watch.hits(), 0u);
}

TEST_F(SecretAnswersMemoryTest, ReadingTokenAnswers) {
  const std::string secret = canary();
  struct Case {
    const char* label;
    std::uint16_t status;
    SecretString body;
  };
  // The seat token itself is kept as plain text by design; the refresh
  // token an issuer may add, and an echoed one, are not.
  const Case cases[] = {
      {"granted with a refresh token", 200,
       joined({R"({"access_token":"seat","expires_in":60,"refresh_token":"rt-)", secret, R"("})"})},
      {"refused", 400,
       joined({R"({"error":"invalid_grant","refresh_token":["rt-)", secret, R"("]})"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpResponse response;
    response.status = c.status;
    response.body.reserve(c.body.size());
    response.body.append(c.body.view());
    std::optional<std::string> nonce;
    FreedMemoryWatch watch(secret);
    { const GrantOutcome outcome = read_grant_answer(response, true, 0, nonce); }
    wipe_string(response.body);
    EXPECT_EQ(watch.hits(), 0u);
  }
}

TEST_F(SecretAnswersMemoryTest, ReadingSignInAnswers) {
  const std::string secret = canary();
  const std::string hidden = escaped(secret);
  script_hidden(
      "POST /auth/v1/token",
      {{200, R"({\"access_token\":\"at-)" + hidden +
                 R"(\",\"expires_in\":3600,\"user\":{\"id\":\"u\"},\"refresh_token\":\"rt-)" +
                 hidden + R"(\"})"}});
  auto client = SignInClient::make(peer_->url(), "pk", peer_->ca_bundle());
  ASSERT_TRUE(client) << client.error();
  SecretString refresh_token("rt-old");
  {
    FreedMemoryWatch watch(secret);
    {
      auto session = runtime_.run(client->refresh(refresh_token.view()));
      ASSERT_TRUE(session) << session.error().text();
      // Compared in place: a concatenated copy would be freed unwiped by the test itself.
      EXPECT_EQ(session->refresh_token.view().substr(3), secret);
    }
    EXPECT_EQ(watch.hits(), 0u);
  }
}

TEST_F(SecretAnswersMemoryTest, DeviceSignIn) {
  const std::string secret = canary();
  const std::string hidden = escaped(secret);
  const std::string issuer = peer_->url();
  script("GET /.well-known/oauth-authorization-server",
         json{{"issuer", issuer},
              {"device_authorization_endpoint", issuer + "/device"},
              {"token_endpoint", issuer + "/token"}}
             .dump());
  script_hidden(
      "POST /device",
      {{200, R"({\"user_code\":\"ABCD1234\",\"verification_uri\":\")" + issuer +
                 R"(/verify\",\"interval\":0,\"device_code\":\"dc-)" + hidden + R"(\"})"}});
  // Both token answers go through the poll, the first with its body wiped on
  // the way round the loop, the second ending the flow with or without a seat.
  const std::string pending = R"({\"error\":\"authorization_pending\"})";
  struct Case {
    const char* label;
    std::string confirmed;
    bool saved;
  };
  const Case cases[] = {
      {"confirmed",
       R"({\"resource\":\"https://seat.test/mcp\",\"token_type\":\"DPoP\",\"refresh_token\":\"rt-)" +
           hidden + R"(\"})",
       true},
      {"confirmed without a seat",
       R"({\"token_type\":\"DPoP\",\"refresh_token\":\"rt-)" + hidden + R"(\"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    script_hidden("POST /token", {{400, pending}, {200, c.confirmed}});
    MemoryDiagnosticSink shown;
    MemorySignInStore store;
    {
      FreedMemoryWatch watch(secret);
      {
        auto seat = runtime_.run(run_device_login({issuer, "agent", peer_->ca_bundle(), &shown},
                                                  store, runtime_.blocking_pool()));
        EXPECT_EQ(seat.has_value(), c.saved) << (seat ? *seat : seat.error());
      }
      EXPECT_EQ(watch.hits(), 0u);
    }
    ASSERT_EQ(store.saved().has_value(), c.saved);
    if (c.saved) {
      EXPECT_NE(store.saved()->view().find("rt-" + secret), std::string_view::npos);
    }
  }
}

}  // namespace
}  // namespace halvane::test
