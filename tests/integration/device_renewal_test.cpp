// The device sign-in's refresh grant against an issuer that rotates its
// refresh tokens and refuses one sent twice: the newest token is saved before
// the seat token is used, and every renewal, of this process or another one
// on the same store, sends what is saved.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json_text.hpp"
#include "base/saved_sign_in.hpp"
#include "support/racing_sign_in_store.hpp"
#include "support/token_peers.hpp"

namespace halvane::test {
namespace {

class DeviceRenewalTest : public TokenPeersTest {
 protected:
  void SetUp() override {
    TokenPeersTest::SetUp();
    peer().admin("POST", "issuer-device-grant",
                 {{"refresh_token", "device-rt"}, {"client_id", "agent-1"}, {"resource", kSeat}});
  }
  std::string record(std::string refresh_token) const {
    return std::string(SavedSignIn{device_sign_in(std::move(refresh_token))}.to_json().view());
  }
  std::string saved() const { return std::string(store_->saved()->view()); }
  std::string newest_issued() {
    return peer().admin("POST", "issuer-issued")["refresh_tokens"].back();
  }
  int reused() { return peer().admin("POST", "issuer-device-reused")["reused"]; }
};

TEST_F(DeviceRenewalTest, RotatedTokenIsSavedBeforeTheSeatTokenIsHandedOut) {
  peer().admin("POST", "issuer-script", {{"rotate", true}});
  auto source = make_source(device_parts("device-rt"));
  for (std::size_t renewal = 1; renewal <= 3; ++renewal) {
    auto token = get(*source);
    ASSERT_TRUE(token) << token.error().message;
    // Every other field stays as the login saved it, byte for byte.
    EXPECT_EQ(saved(), record(newest_issued())) << renewal;
    EXPECT_EQ(store_->write_count(), renewal);
    forget(*source, *token);
  }
  EXPECT_EQ(reused(), 0);
  EXPECT_TRUE(diagnostics_.writes().empty());
}

// Only a string other than the token sent replaces it.
TEST_F(DeviceRenewalTest, OnlyAnotherTokenReplacesTheSavedOne) {
  const nlohmann::json answers[] = {"device-rt", 7, nullptr, "", "rotated-rt"};
  auto source = make_source(device_parts("device-rt"));
  for (const auto& refresh : answers) {
    nlohmann::json body = {{"access_token", "seat-token"}, {"token_type", "DPoP"}};
    if (!refresh.is_null()) body["refresh_token"] = refresh;
    peer().admin("POST", "issuer-script", {{"refusals", {{{"status", 200}, {"body", body}}}}});
    auto token = get(*source);
    ASSERT_TRUE(token) << token.error().message;
    forget(*source, *token);
  }
  EXPECT_EQ(store_->write_count(), 1u);
  EXPECT_EQ(saved(), record("rotated-rt"));
}

// Two processes on one saved sign-in take turns: each reads what the other
// saved, and the issuer never sees a token twice.
TEST_F(DeviceRenewalTest, TwoProcessesOnOneSignInNeverSendATokenTwice) {
  peer().admin("POST", "issuer-script", {{"rotate", true}});
  auto first = make_source(device_parts("device-rt"));
  auto second = make_source(device_parts("device-rt"));
  for (int round = 0; round < 3; ++round) {
    for (auto* source : {first.get(), second.get()}) {
      auto token = get(*source);
      ASSERT_TRUE(token) << round << ": " << token.error().message;
      forget(*source, *token);
    }
  }
  EXPECT_EQ(reused(), 0);
  EXPECT_EQ(saved(), record(newest_issued()));
}

// Another process renewed between this read and the grant: the refused token
// is not the saved one any more, so the newer one is tried once.
TEST_F(DeviceRenewalTest, RefusalAfterAnotherProcessSavedANewerTokenRetriesOnce) {
  peer().admin("POST", "issuer-device-grant",
               {{"refresh_token", "device-newer"}, {"client_id", "agent-1"}, {"resource", kSeat}});
  auto parts = device_parts("device-older");
  auto racing = std::make_shared<RacingStore>(record("device-older"));
  racing->after_first_read = record("device-newer");
  parts.store = racing;
  auto source = make_source(std::move(parts));
  auto token = get(*source);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(counts()["issuer"]["refresh"], 2);
}

// As the password path says it: nothing saved is not signed in, and a record
// that is not this sign-in is not used.
TEST_F(DeviceRenewalTest, ARemovedOrReplacedSignInIsNotUsed) {
  const std::string replaced =
      R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"the saved sign-in was replaced while this command ran; start it again to use the new one"})";
  auto other_key = generate_device_key();
  ASSERT_TRUE(other_key);
  auto with = [this](auto change) {
    DeviceSignIn sign_in = device_sign_in("device-rt");
    change(sign_in);
    return std::string(SavedSignIn{std::move(sign_in)}.to_json().view());
  };
  const struct {
    const char* label;
    std::optional<std::string> saved;
    std::string error;
  } cases[] = {
      {"removed", std::nullopt,
       R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"Not signed in: run `halvane-mcp login` on this machine, then try again."})"},
      {"unreadable", "{\"kind\":",
       R"({"code":1401,"data":{"error":"not_signed_in","source":"shim"},"message":"the saved sign-in is not readable: run `halvane-mcp login` again"})"},
      {"a password sign-in", password_record("rt"), replaced},
      {"another key", with([&](DeviceSignIn& s) { s.key = (*other_key)->pkcs8(); }), replaced},
      {"another issuer", with([](DeviceSignIn& s) { s.issuer += "/other"; }), replaced},
      {"another client", with([](DeviceSignIn& s) { s.client_id = "agent-2"; }), replaced},
      {"another seat", with([](DeviceSignIn& s) { s.resource += "other"; }), replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto source = make_source(device_parts("device-rt"));
    store_->set_saved(c.saved);
    auto token = get(*source);
    ASSERT_FALSE(token);
    EXPECT_EQ(write_json(token.error().to_json()), c.error);
    EXPECT_EQ(store_->write_count(), 0u);
  }
  EXPECT_EQ(counts()["issuer"]["refresh"], 0);
}

}  // namespace
}  // namespace halvane::test
