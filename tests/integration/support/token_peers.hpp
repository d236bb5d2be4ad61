#pragma once
// A fixture for the token source's tests: one peer process per suite with the
// issuer and sign-in modules, and per test a fresh runtime, manual clock,
// device key, in-memory store and diagnostics sink.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/bridge_error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_diagnostic_sink.hpp"
#include "support/memory_sign_in_store.hpp"
#include "support/peer_process.hpp"
#include "tokens/seat_token_source.hpp"

namespace halvane::test {

inline constexpr std::string_view kSeat = "https://seat.test/mcp/";
inline constexpr std::string_view kEmail = "ada@example.test";
inline constexpr std::string_view kPublishableKey = "pk-test";

class TokenPeersTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static PeerProcess& peer() { return *peer_; }

  // A password sign-in over the in-memory store, with the issuer client and
  // the diagnostics sink of this fixture.
  [[nodiscard]] SeatTokenSourceParts password_parts();
  // A device sign-in of this fixture's key, saved in the in-memory store as
  // `login --device` would have saved it.
  [[nodiscard]] SeatTokenSourceParts device_parts(std::string refresh_token);
  [[nodiscard]] DeviceSignIn device_sign_in(std::string refresh_token) const;
  [[nodiscard]] std::shared_ptr<SeatTokenSource> make_source(SeatTokenSourceParts parts);

  // Runs one call on the runtime's main thread.
  std::expected<std::string, BridgeError> get(SeatTokenSource& source);
  void forget(SeatTokenSource& source, std::string token);

  // A refresh token of the registered user, as a login would have saved it.
  [[nodiscard]] std::string seed_refresh_token();
  [[nodiscard]] std::string password_record(std::string_view refresh_token,
                                            std::string_view signin = {}) const;
  // The issuer's and the sign-in service's counters, in one object.
  [[nodiscard]] nlohmann::json counts();

  // Before the runtime, so that it outlives the runtime's threads.
  MemoryDiagnosticSink diagnostics_;
  Runtime runtime_;
  std::shared_ptr<ManualClock> clock_;
  DeviceKeyPtr key_;
  std::shared_ptr<MemorySignInStore> store_;

 private:
  static inline std::unique_ptr<PeerProcess> peer_;
};

}  // namespace halvane::test
