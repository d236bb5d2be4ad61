#include "tokens/seat_token_source.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/saved_sign_in.hpp"
#include "platform/sign_in_lock.hpp"
#include "platform/system_sign_in_store.hpp"
#include "support/racing_sign_in_store.hpp"
#include "support/test_keyring.hpp"
#include "support/token_peers.hpp"

namespace halvane::test {
namespace {

nlohmann::json payload_of(std::string_view jwt) {
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  auto bytes = base64url_decode(jwt.substr(first + 1, second - first - 1));
  if (!bytes) return nullptr;
  auto json =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return json ? *json : nullptr;
}

std::string saved_refresh_token(const MemorySignInStore& store) {
  auto saved = store.saved();
  if (!saved) return {};
  auto sign_in = password_sign_in(read_saved_sign_in(saved->view()));
  return sign_in && *sign_in ? std::string((*sign_in)->refresh_token.view()) : std::string();
}

// Index of the first header with this name in node's rawHeaders list.
std::ptrdiff_t header_index(const nlohmann::json& raw, std::string_view name) {
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string n = raw[i];
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// A private directory for a sign-in lock of the test's own.
class LockDirectory {
 public:
  LockDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "token-source-lock-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  LockDirectory(const LockDirectory&) = delete;
  LockDirectory& operator=(const LockDirectory&) = delete;
  ~LockDirectory() { std::filesystem::remove_all(path_); }
  [[nodiscard]] SignInLockPlace place(std::chrono::milliseconds bound) const {
    return SignInLockPlace{.name = (path_ / "sign-in.lock").string(), .bound = bound};
  }

 private:
  std::filesystem::path path_;
};

class SeatTokenSourceTest : public TokenPeersTest {
 protected:
  // A call for a seat token of a password sign-in kept in `store`, on a
  // thread of its own, which keeps its source.
  std::future<std::expected<std::string, BridgeError>> call_with(
      std::shared_ptr<SignInStore> store) {
    auto parts = password_parts();
    parts.store = std::move(store);
    return std::async(std::launch::async,
                      [this, source = make_source(std::move(parts))] { return get(*source); });
  }
};

TEST_F(SeatTokenSourceTest, PasswordPathRenewsSavesExchangesAndKeepsItsMargins) {
  const std::string seeded = saved_refresh_token(*store_);
  peer().admin("POST", "signin-script", {{"expiresIn", 600}});
  auto source = make_source(password_parts());
  const std::uint64_t t0 = clock_->now_seconds();

  auto first = get(*source);
  ASSERT_TRUE(first) << first.error().message;
  const auto claims = payload_of(*first);
  EXPECT_EQ(claims["aud"], kSeat);
  EXPECT_EQ(claims["iss"], peer().url());
  EXPECT_EQ(claims["morquil"], (nlohmann::json{{"plan", "team"}, {"tier", "gold"}}));
  EXPECT_EQ(counts(), (nlohmann::json::parse(R"({
      "issuer": {"metadata":1,"token":1,"exchange":1,"refresh":0,"granted":1},
      "signin": {"password":0,"refresh":1,"logout":0,"refused":0}})")));
  EXPECT_EQ(store_->write_count(), 1u);
  const std::string rotated = saved_refresh_token(*store_);
  EXPECT_FALSE(rotated.empty());
  EXPECT_NE(rotated, seeded);
  EXPECT_EQ(store_->saved()->view(), password_record(rotated));

  int exchanges_seen = 0;
  for (const auto& entry : peer().log()) {
    if (entry["path"] != "/token") continue;
    ++exchanges_seen;
    const std::string body = entry["body"];
    EXPECT_TRUE(body.starts_with(
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token="));
    EXPECT_TRUE(
        body.ends_with("&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
                       "&resource=https%3A%2F%2Fseat.test%2Fmcp%2F"));
    EXPECT_LT(header_index(entry["rawHeaders"], "content-type"),
              header_index(entry["rawHeaders"], "dpop"));
  }
  EXPECT_EQ(exchanges_seen, 1);

  struct Step {
    std::uint64_t at;
    bool new_token;
    int exchanges;
    int renewals;
  };
  // Seat tokens live 300 s, sessions 600 s.
  const Step steps[] = {
      {269, false, 1, 1},  // 31 s left: kept
      {270, true, 2, 1},   // 30 s left: renewed, the session (330 s left) reused
      {539, false, 2, 1},  // the second token has 31 s left
      {540, true, 3, 2},   // the session has 60 s left: renewed and saved again
  };
  std::string last = *first;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    clock_->set(t0 + step.at);
    auto token = get(*source);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token != last, step.new_token);
    last = *token;
    const auto now = counts();
    EXPECT_EQ(now["issuer"]["exchange"], step.exchanges);
    EXPECT_EQ(now["signin"]["refresh"], step.renewals);
    EXPECT_EQ(now["issuer"]["metadata"], 1);
    EXPECT_EQ(store_->write_count(), static_cast<std::size_t>(step.renewals));
  }
  // What was saved last is the one refresh token the service still takes.
  EXPECT_NO_THROW(
      peer().admin("POST", "signin-use", {{"refresh_token", saved_refresh_token(*store_)}}));
  EXPECT_TRUE(diagnostics_.writes().empty());
}

TEST_F(SeatTokenSourceTest, ExchangeRefusedOnceRenewsAndSavesAgain) {
  peer().admin("POST", "issuer-script",
               {{"refusals", {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}});
  auto source = make_source(password_parts());
  auto token = get(*source);
  ASSERT_TRUE(token) << token.error().message;
  const auto now = counts();
  EXPECT_EQ(now["signin"]["refresh"], 2);
  EXPECT_EQ(now["issuer"]["token"], 2);
  EXPECT_EQ(store_->write_count(), 2u);
}

// Another process renews the sign-in between this source's read and its
// refresh: the refused token is not the saved one any more, so the newer one
// is tried once, silently.
TEST_F(SeatTokenSourceTest, RefusalAfterAnotherProcessSavedANewerTokenRetriesOnce) {
  const std::string old_token = seed_refresh_token();
  const std::string newer =
      peer().admin("POST", "signin-use", {{"refresh_token", old_token}})["refresh_token"];
  auto racing = std::make_shared<RacingStore>(password_record(old_token));
  racing->after_first_read = password_record(newer);
  auto parts = password_parts();
  parts.store = racing;
  auto source = make_source(std::move(parts));

  auto token = get(*source);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(counts()["signin"]["refresh"], 2);
  EXPECT_EQ(racing->write_count(), 1u);
  EXPECT_TRUE(diagnostics_.writes().empty());
}

TEST_F(SeatTokenSourceTest, UnsavableRenewalIsReportedOnceAndTheTokenStillComes) {
  store_->fail_writes("the keyring is locked");
  auto source = make_source(password_parts());
  auto token = get(*source);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(diagnostics_.writes(),
            (std::vector<std::string>{"halvane-mcp: the renewed sign-in could not be saved; "
                                      "`halvane-mcp login` will be needed again\n"}));
}

// One store call held until the test lets it go. The bound only keeps a
// broken build from hanging, and is longer than the tests look for what should
// happen meanwhile: a build that waits on the held call fails, never passes late.
class Hold {
 public:
  void arrive() {
    arrived_.set_value();
    (void)released_.wait_for(std::chrono::seconds(120));
  }
  [[nodiscard]] bool arrived_within_a_minute() {
    return arrival_.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void release() { release_.set_value(); }

 private:
  std::promise<void> arrived_;
  std::future<void> arrival_ = arrived_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Asks every 100 ms, for up to 30 s.
bool seen_within_30s(const std::function<bool()>& seen) {
  for (int look = 0; look < 300; ++look) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class HeldSaveStore : public MemorySignInStore {
 public:
  using MemorySignInStore::MemorySignInStore;
  Hold hold;
  std::expected<void, std::string> write(std::string_view text) override {
    hold.arrive();
    return MemorySignInStore::write(text);
  }
};

// Holds only the first load.
class HeldLoadStore : public MemorySignInStore {
 public:
  using MemorySignInStore::MemorySignInStore;
  Hold hold;
  std::expected<std::optional<SecretString>, std::string> read() override {
    if (!std::exchange(held_, true)) hold.arrive();
    return MemorySignInStore::read();
  }

 private:
  bool held_ = false;
};

// The exchange does not wait for the rotated refresh token to be saved: the
// issuer and the credential store are waited on side by side. The call still
// ends only once the save has.
TEST_F(SeatTokenSourceTest, TheExchangeGoesOutWhileTheRenewedSignInIsSaved) {
  auto store = std::make_shared<HeldSaveStore>(password_record(seed_refresh_token()));
  auto call = call_with(store);

  ASSERT_TRUE(store->hold.arrived_within_a_minute());
  const bool exchanged =
      seen_within_30s([&] { return counts()["issuer"]["token"].get<int>() >= 1; });
  EXPECT_TRUE(exchanged) << "the exchange waited for the save";
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the call ended before its sign-in was saved";
  store->hold.release();
  auto token = call.get();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(store->write_count(), 1u);
  EXPECT_TRUE(diagnostics_.writes().empty());
}

// The first renewal asks for the issuer's metadata while the credential store
// is still being read, and asks only once.
TEST_F(SeatTokenSourceTest, TheIssuerMetadataIsFetchedWhileTheSignInIsLoaded) {
  auto store = std::make_shared<HeldLoadStore>(password_record(seed_refresh_token()));
  auto call = call_with(store);

  ASSERT_TRUE(store->hold.arrived_within_a_minute());
  const bool fetched =
      seen_within_30s([&] { return counts()["issuer"]["metadata"].get<int>() >= 1; });
  store->hold.release();
  EXPECT_TRUE(fetched) << "the metadata waited for the credential store";
  auto token = call.get();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(counts()["issuer"]["metadata"].get<int>(), 1);
}

// Every renewal of one source goes to the sign-in service over the same
// client: one connection for all of them, not a new client (and network
// thread) each time.
TEST_F(SeatTokenSourceTest, RenewalsShareOneSignInConnection) {
  auto source = make_source(password_parts());
  const nlohmann::json before = peer().stats();
  for (int renewal = 0; renewal < 3; ++renewal) {
    SCOPED_TRACE(renewal);
    auto token = get(*source);
    ASSERT_TRUE(token) << token.error().message;
    clock_->advance(3600);
  }
  EXPECT_EQ(counts()["signin"]["refresh"], 3);
  // One connection to the issuer, one to the sign-in service.
  EXPECT_EQ(peer().stats()["connections"].get<int>() - before["connections"].get<int>(), 2);
}

// Every renewal loads the saved sign-in from the store, the first one too:
// what the set-up read may since have been replaced by a login in another
// window, and renewing that would save it back over the newer sign-in.
TEST_F(SeatTokenSourceTest, EveryRenewalLoadsTheSavedSignInAfresh) {
  const std::string kNotSignedIn = R"({"error":"not_signed_in","source":"shim"})";
  struct Case {
    const char* label;
    std::optional<std::string> saved;  // empty: nothing saved
    std::string error;
  };
  const Case cases[] = {
      {"nothing saved", "",
       "Not signed in: run `halvane-mcp login` on this machine, then try again."},
      {"device sign-in",
       R"({"client_id":"a","fingerprint":"","issuer":"https://i","key":"AAAA","kind":"device","refresh_token":"r","resource":"https://s"})",
       std::string(kDeviceNotPasswordMessage)},
      {"unreadable device record", R"({"kind":"device"})", std::string(kDeviceNotPasswordMessage)},
      {"unreadable", "{\"signin\":", std::string(kNotReadableMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto source = make_source(password_parts());
    store_->set_saved(c.saved->empty() ? std::nullopt : std::optional<std::string_view>(*c.saved));
    auto first = get(*source);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, 1401);
    EXPECT_EQ(first.error().message, c.error);
    EXPECT_EQ(write_json(*first.error().data), kNotSignedIn);
  }

  SCOPED_TRACE("a newer sign-in saved after the source was made");
  const std::string earlier = seed_refresh_token();
  store_->set_saved(password_record(earlier));
  auto source = make_source(password_parts());
  const std::string newer = seed_refresh_token();
  store_->set_saved(password_record(newer));
  auto token = get(*source);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(counts()["signin"]["refresh"], 1);
  EXPECT_TRUE(
      peer().admin("POST", "signin-live", {{"refresh_token", earlier}})["live"].get<bool>());
  EXPECT_FALSE(peer().admin("POST", "signin-live", {{"refresh_token", newer}})["live"].get<bool>());
}

// Another process of this user holds the sign-in lock while it renews and
// saves. This renewal waits for it, then loads what the other saved: it never
// sends the token the other used up, so it needs no second try.
TEST_F(SeatTokenSourceTest, RenewalTakesTurnsWithAnotherHolderOfTheSignInLock) {
  const LockDirectory dir;
  store_->set_lock_place(dir.place(std::chrono::seconds(20)));
  auto other = hold_sign_in_lock(dir.place(std::chrono::seconds(0)));
  ASSERT_TRUE(other);
  auto source = make_source(password_parts());
  auto call = std::async(std::launch::async, [&] { return get(*source); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(counts()["signin"]["refresh"], 0) << "renewed while another process held the lock";

  // The other process renews and saves, then lets go.
  const std::string newer = peer().admin(
      "POST", "signin-use", {{"refresh_token", saved_refresh_token(*store_)}})["refresh_token"];
  store_->set_saved(password_record(newer));
  other.reset();
  auto token = call.get();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(counts()["signin"]["refresh"], 1);
  EXPECT_EQ(peer().admin("POST", "signin-reused")["reused"], 0);
  EXPECT_NO_THROW(
      peer().admin("POST", "signin-use", {{"refresh_token", saved_refresh_token(*store_)}}));
}

// A holder that never lets go costs each renewal the bound, not the call.
TEST_F(SeatTokenSourceTest, RenewalGoesOnWithoutTheSignInLockPastItsBound) {
  const LockDirectory dir;
  store_->set_lock_place(dir.place(std::chrono::milliseconds(200)));
  const auto other = hold_sign_in_lock(dir.place(std::chrono::seconds(0)));
  ASSERT_TRUE(other);
  auto source = make_source(password_parts());
  auto token = get(*source);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(store_->write_count(), 1u);
  EXPECT_TRUE(diagnostics_.writes().empty());
}

TEST_F(SeatTokenSourceTest, PasswordRenewalIsSavedInTheSecretService) {
  if (!in_test_keyring()) {
    GTEST_SKIP() << "runs only inside tests/peers/with-keyring.sh";
  }
  auto keyring = open_system_sign_in_store();
  const std::string seeded = seed_refresh_token();
  ASSERT_TRUE(keyring->write(password_record(seeded)));
  auto parts = password_parts();
  parts.store = keyring;
  auto source = make_source(std::move(parts));

  auto token = get(*source);
  ASSERT_TRUE(token) << token.error().message;
  auto saved = load_saved_sign_in(*keyring);
  ASSERT_TRUE(saved) << saved.error();
  auto sign_in = password_sign_in(std::move(*saved));
  ASSERT_TRUE(sign_in) << sign_in.error();
  ASSERT_TRUE(sign_in->has_value());
  EXPECT_NE((*sign_in)->refresh_token.view(), seeded);
  EXPECT_EQ((*sign_in)->signin, peer().url() + "/auth/v1");
  EXPECT_TRUE(diagnostics_.writes().empty());
  EXPECT_TRUE(keyring->remove());
}

TEST_F(SeatTokenSourceTest, DevicePathRefreshGrantAndNonceDemands) {
  peer().admin("POST", "issuer-device-grant",
               {{"refresh_token", "device-rt"}, {"client_id", "agent-1"}, {"resource", kSeat}});
  auto source = make_source(device_parts("device-rt"));

  auto first = get(*source);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(payload_of(*first)["aud"], kSeat);
  EXPECT_EQ(counts()["issuer"]["refresh"], 1);
  EXPECT_EQ(counts()["signin"]["refresh"], 0);
  EXPECT_EQ(store_->write_count(), 0u);

  // One demand is answered with the nonce it brought; the peer takes only that.
  forget(*source, *first);
  peer().admin("POST", "issuer-script", {{"nonceDemands", 1}});
  auto second = get(*source);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(counts()["issuer"]["token"], 3);

  // Two demands in one call end it; the next call uses the remembered nonce.
  forget(*source, *second);
  peer().admin("POST", "issuer-script", {{"nonceDemands", 2}});
  auto refused = get(*source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().data->at("error"), "use_dpop_nonce");
  auto third = get(*source);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(counts()["issuer"]["token"], 6);
}

TEST_F(SeatTokenSourceTest, ConcurrentCallersShareOneRenewal) {
  auto source = make_source(password_parts());
  std::vector<std::future<std::expected<std::string, BridgeError>>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(
        asio::co_spawn(runtime_.worker_executor(), source->get_seat_token(), asio::use_future));
  }
  std::optional<std::string> first;
  for (auto& call : calls) {
    auto token = call.get();
    ASSERT_TRUE(token) << token.error().message;
    if (!first) first = *token;
    EXPECT_EQ(*token, *first);
  }
  const auto now = counts();
  EXPECT_EQ(now["issuer"]["metadata"], 1);
  EXPECT_EQ(now["signin"]["refresh"], 1);
  EXPECT_EQ(now["issuer"]["exchange"], 1);
}

TEST_F(SeatTokenSourceTest, ForgetDropsOnlyTheTokenItNames) {
  auto source = make_source(password_parts());
  auto first = get(*source);
  ASSERT_TRUE(first) << first.error().message;
  forget(*source, *first);
  auto second = get(*source);  // what another task renewed meanwhile
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_NE(*second, *first);

  forget(*source, *first);  // stale: the kept token stays
  auto kept = get(*source);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *second);
  EXPECT_EQ(counts()["issuer"]["exchange"], 2);
  forget(*source, *second);
  auto third = get(*source);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
}

// A call cancelled while its renewal waits for an answer: the sign-in service
// (or the issuer) has already taken the request, so the renewal must go on.
class SeatTokenSourceCancelTest : public TokenPeersTest {
 public:
  // Starts a call, cancels it once `arrived` says its request reached the
  // peer, and gives what the call gave.
  std::expected<std::string, BridgeError> cancel_when(SeatTokenSource& source,
                                                      const std::function<bool()>& arrived) {
    auto strand = asio::make_strand(runtime_.worker_executor());
    asio::cancellation_signal signal;
    auto call = asio::co_spawn(strand, source.get_seat_token(),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(arrived()) << "the request never reached the peer";
    // The signal belongs to the call's strand.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    return call.get();
  }

  bool signin_refreshes(int n) { return counts()["signin"]["refresh"] == n; }
};

TEST_F(SeatTokenSourceCancelTest, PasswordRenewalOutlivesItsCancelledCaller) {
  peer().admin("POST", "signin-script", {{"delayMs", 800}});
  auto source = make_source(password_parts());
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = cancel_when(*source, [&] { return signin_refreshes(1); });
  ASSERT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700))
      << "the cancelled caller waited for the answer";

  // The next call waits for the renewal and trades its session: no second
  // renewal, and the rotated refresh token is the saved one.
  auto next = get(*source);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(counts()["signin"]["refresh"], 1);
  EXPECT_EQ(store_->write_count(), 1u);
  EXPECT_NO_THROW(
      peer().admin("POST", "signin-use", {{"refresh_token", saved_refresh_token(*store_)}}));
  EXPECT_TRUE(diagnostics_.writes().empty());
}

TEST_F(SeatTokenSourceCancelTest, DeviceGrantOutlivesItsCancelledCaller) {
  const nlohmann::json slow_grant = {
      {"status", 200},
      {"body",
       {{"access_token", "slow-device-token"}, {"token_type", "DPoP"}, {"expires_in", 300}}},
      {"delayMs", 800}};
  peer().admin("POST", "issuer-script", {{"refusals", {slow_grant}}});
  auto source = make_source(device_parts("device-rt"));
  auto cancelled = cancel_when(*source, [&] { return counts()["issuer"]["token"] == 1; });
  ASSERT_FALSE(cancelled);

  // The grant's token is kept for the next call.
  auto next = get(*source);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "slow-device-token");
  EXPECT_EQ(counts()["issuer"]["token"], 1);
}

// The issuer spent the old refresh token when it took the grant: the rotated
// one must reach the store although nobody waits for the seat token any more.
TEST_F(SeatTokenSourceCancelTest, RotatedDeviceTokenIsSavedAfterItsCallerWasCancelled) {
  const nlohmann::json slow_rotation = {{"status", 200},
                                        {"body",
                                         {{"access_token", "slow-device-token"},
                                          {"token_type", "DPoP"},
                                          {"expires_in", 300},
                                          {"refresh_token", "rotated-rt"}}},
                                        {"delayMs", 800}};
  peer().admin("POST", "issuer-script", {{"refusals", {slow_rotation}}});
  auto source = make_source(device_parts("device-rt"));
  ASSERT_FALSE(cancel_when(*source, [&] { return counts()["issuer"]["token"] == 1; }));

  runtime_.run([](SeatTokenSource& s) -> asio::awaitable<bool> {
    co_await s.finish_renewals();
    co_return true;
  }(*source));
  EXPECT_EQ(store_->write_count(), 1u);
  EXPECT_EQ(std::string(store_->saved()->view()),
            std::string(SavedSignIn{device_sign_in("rotated-rt")}.to_json().view()));
  EXPECT_EQ(counts()["issuer"]["token"], 1);
}

TEST_F(SeatTokenSourceCancelTest, FinishingWaitsForTheSaveAndStartsNoRenewal) {
  peer().admin("POST", "signin-script", {{"delayMs", 800}});
  auto source = make_source(password_parts());
  ASSERT_FALSE(cancel_when(*source, [&] { return signin_refreshes(1); }));
  EXPECT_EQ(store_->write_count(), 0u);

  runtime_.run([](SeatTokenSource& s) -> asio::awaitable<bool> {
    co_await s.finish_renewals();
    co_return true;
  }(*source));
  EXPECT_EQ(store_->write_count(), 1u);
  EXPECT_NO_THROW(
      peer().admin("POST", "signin-use", {{"refresh_token", saved_refresh_token(*store_)}}));

  auto refused = get(*source);
  EXPECT_FALSE(refused);
  EXPECT_EQ(counts()["signin"]["refresh"], 1);
}

}  // namespace
}  // namespace halvane::test
