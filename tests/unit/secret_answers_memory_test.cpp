// Reading text that carries a secret (the saved sign-in, the issuer's and the
// sign-in service's answers, the device sign-in's answers) leaves no copy of
// the secret in memory the process frees. Each case reads a canary made at run
// time, under the freed-memory watch, through the code path the program uses.
// The secret comes last in each text: a parser's scratch buffer, reused from
// string to string, then still holds all of it when it is freed.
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

namespace halvane::testing {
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

// The canary as JSON escapes, which is how the texts below carry it. The test
// itself then never frees a buffer holding its plain bytes (while a text is
// built, or scripted through the peer's admin calls), whose stale contents a
// later allocation inside the watch could free again: only a reader decoding
// the text makes them.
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

  // Scripted before the watch starts: the admin call's own JSON holds the
  // canary and is freed by this test, not by the program.
  static void script(const std::string& route, const std::string& body, int status = 200) {
    peer_->script(route, json::array({answer(status, body)}));
  }

  static inline std::unique_ptr<PeerProcess> peer_;
  Runtime runtime_;
};

TEST_F(SecretAnswersMemoryTest, ReadingTheSavedSignIn) {
  const std::string secret = canary();
  const std::string hidden = escaped(secret);
  // The key's text is the canary itself: 32 letters decode as base64.
  const std::string password =
      R"({"key":"pk","signin":"https://signin.test/auth/v1","refresh_token":"rt-)" + hidden +
      R"("})";
  const std::string device =
      R"({"client_id":"agent","fingerprint":"","issuer":"https://issuer.test","key":")" + hidden +
      R"(","kind":"device","refresh_token":"rt-)" + hidden +
      R"(","resource":"https://seat.test/mcp","extra":["rt-)" + hidden + R"("]})";
  const std::string unreadable = R"({"key":"pk","refresh_token":"rt-)" + hidden + R"("})";
  struct Case {
    const char* label;
    const std::string* text;
  };
  for (const Case& c :
       {Case{"password", &password}, Case{"device", &device}, Case{"unreadable", &unreadable}}) {
    SCOPED_TRACE(c.label);
    FreedMemoryWatch watch(secret);
    { const LoadedSignIn loaded = read_saved_sign_in(*c.text); }
    EXPECT_EQ(watch.hits(), 0u);
  }
}

TEST_F(SecretAnswersMemoryTest, ReadingTokenAnswers) {
  const std::string secret = canary();
  const std::string hidden = escaped(secret);
  struct Case {
    const char* label;
    std::uint16_t status;
    std::string body;
  };
  // The seat token itself is kept as plain text by design; the refresh
  // token an issuer may add, and an echoed one, are not.
  const Case cases[] = {
      {"granted with a refresh token", 200,
       R"({"access_token":"seat","expires_in":60,"refresh_token":"rt-)" + hidden + R"("})"},
      {"refused", 400, R"({"error":"invalid_grant","refresh_token":["rt-)" + hidden + R"("]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpResponse response;
    response.status = c.status;
    response.body.reserve(c.body.size());
    response.body.append(c.body);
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
  script("POST /auth/v1/token",
         R"({"access_token":"at-)" + hidden +
             R"(","expires_in":3600,"user":{"id":"u"},"refresh_token":"rt-)" + hidden + R"("})");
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
  script("POST /device", R"({"user_code":"ABCD1234","verification_uri":")" + issuer +
                             R"(/verify","interval":0,"expires_in":60,"device_code":"dc-)" +
                             hidden + R"("})");
  script("POST /token",
         R"({"resource":"https://seat.test/mcp","token_type":"DPoP","refresh_token":"rt-)" +
             hidden + R"("})");
  MemoryDiagnosticSink shown;
  MemorySignInStore store;
  {
    FreedMemoryWatch watch(secret);
    {
      auto seat = runtime_.run(run_device_login({issuer, "agent", peer_->ca_bundle(), &shown},
                                                store, runtime_.blocking_pool()));
      ASSERT_TRUE(seat) << seat.error();
    }
    EXPECT_EQ(watch.hits(), 0u);
  }
  ASSERT_TRUE(store.saved());
  EXPECT_NE(store.saved()->view().find("rt-" + secret), std::string_view::npos);
}

}  // namespace
}  // namespace halvane::testing
