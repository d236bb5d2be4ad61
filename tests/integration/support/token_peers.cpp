/*
 * Connects a token source to one peer that plays both the issuer and the sign-in service. The peer
 * is shared by the suite, so its state is reset before each test, while the clock, key and store
 * are made anew. A test takes a set of parts, may change them, turns them into a source and then
 * drives it with calls that run on the fixture's runtime.
 */
#include "support/token_peers.hpp"

#include <asio/co_spawn.hpp>
#include <ctime>

#include "base/json_text.hpp"

namespace halvane::test {

void TokenPeersTest::SetUpTestSuite() {
  // Tests move the manual clock by hours; the issuer takes any proof time.
  nlohmann::json options = {
      {"issuer", {{"seats", {std::string(kSeat)}}, {"maxSkewSeconds", 1'000'000'000}}},
      {"signin", {{"apikey", std::string(kPublishableKey)}}},
  };
  peer_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"tests/peers/issuer_peer.mjs", "tests/peers/signin_peer.mjs"},
      std::move(options));
}

void TokenPeersTest::TearDownTestSuite() {
  peer_.reset();
}

void TokenPeersTest::SetUp() {
  // The reset comes before the refresh token is seeded below, since both act on the same peer.
  peer().reset();
  // The clock starts at the real time and from then on is the test's to move.
  clock_ = std::make_shared<ManualClock>(static_cast<std::uint64_t>(std::time(nullptr)));
  auto key = generate_device_key();
  ASSERT_TRUE(key) << key.error();
  key_ = *key;
  store_ = std::make_shared<MemorySignInStore>(password_record(seed_refresh_token()));
}

// The source shares store_ and clock_ with the fixture, so a test can inspect or change them while
// it is in use. The pool and the sink are passed as plain pointers, so a source must not outlive
// the fixture.
SeatTokenSourceParts TokenPeersTest::password_parts() {
  auto client = build_https_client(peer().ca_bundle(), std::chrono::seconds(20), mebibytes(1));
  EXPECT_TRUE(client);
  return SeatTokenSourceParts{
      .key = key_,
      .seat = std::string(kSeat),
      .issuer = peer().url(),
      .device_sign_in = std::nullopt,
      .signin_bundle = peer().ca_bundle(),
      .store = store_,
      .issuer_client = std::move(*client),
      .clock = clock_,
      .blocking_pool = &runtime_.blocking_pool(),
      .diagnostics = &diagnostics_,
      .workers = runtime_.worker_executor(),
  };
}

SeatTokenSourceParts TokenPeersTest::device_parts(std::string refresh_token) {
  auto parts = password_parts();
  DeviceSignIn sign_in = device_sign_in(std::move(refresh_token));
  // Replaces the password record that SetUp saved. The record is written before sign_in is moved
  // into the parts, so the store and the source start with the same refresh token.
  store_->set_saved(SavedSignIn{sign_in}.to_json().view());
  parts.device_sign_in = std::move(sign_in);
  return parts;
}

DeviceSignIn TokenPeersTest::device_sign_in(std::string refresh_token) const {
  return DeviceSignIn{peer().url(),       "agent-1",
                      std::string(kSeat), SecretString(std::move(refresh_token)),
                      key_->pkcs8(),      "fingerprint-1"};
}

std::shared_ptr<SeatTokenSource> TokenPeersTest::make_source(SeatTokenSourceParts parts) {
  return std::make_shared<SeatTokenSource>(std::move(parts));
}

std::expected<std::string, BridgeError> TokenPeersTest::get(SeatTokenSource& source) {
  return runtime_.run(source.get_seat_token());
}

void TokenPeersTest::forget(SeatTokenSource& source, std::string token) {
  // Source and token are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, but not the closure that holds captures.
  runtime_.run([](SeatTokenSource& s, std::string t) -> asio::awaitable<bool> {
    co_await s.forget_seat_token(std::move(t));
    co_return true;
  }(source, std::move(token)));
}

std::string TokenPeersTest::seed_refresh_token() {
  return peer().admin("POST", "signin-seed", {{"email", std::string(kEmail)}})["refresh_token"];
}

std::string TokenPeersTest::password_record(std::string_view refresh_token,
                                            std::string_view signin) const {
  // An empty signin means this peer's own address, its URL followed by "/auth/v1".
  return write_json({{"key", std::string(kPublishableKey)},
                     {"refresh_token", std::string(refresh_token)},
                     {"signin", signin.empty() ? peer().url() + "/auth/v1" : std::string(signin)}});
}

nlohmann::json TokenPeersTest::counts() {
  nlohmann::json issuer = peer().admin("POST", "issuer-counts");
  // The device sign-in's own requests are not the token path's business.
  for (const char* name : {"device", "poll", "revoke"}) issuer.erase(name);
  return {{"issuer", std::move(issuer)}, {"signin", peer().admin("POST", "signin-counts")}};
}

}  // namespace halvane::test
