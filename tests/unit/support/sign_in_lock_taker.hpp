#pragma once
// What every platform's SignInLock owes its callers, checked the same way on
// each: a platform's test gives a lock file of its own and runs these. Each
// take opens the file anew, as another process would, so two holders in one
// process meet as two processes do.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/sign_in_lock.hpp"

namespace halvane::test {

struct SignInLockTaker {
  std::filesystem::path lock_path;

  [[nodiscard]] SignInLockPlace place(std::chrono::milliseconds bound) const {
    return SignInLockPlace{.name = lock_path.string(), .bound = bound};
  }
  // Why the lock could not be had; nothing when it was (and is let go again).
  [[nodiscard]] std::optional<SignInLockFailure> refusal(std::chrono::milliseconds bound) const {
    auto lock = SignInLock::acquire(place(bound));
    if (lock) return std::nullopt;
    return lock.error();
  }
  [[nodiscard]] std::optional<SignInLock> take(std::chrono::milliseconds bound) const {
    auto lock = SignInLock::acquire(place(bound));
    if (!lock) return std::nullopt;
    return std::move(*lock);
  }
};

// One holder at a time; a wait gives up at its bound and not before; a
// waiter gets the lock once it is let go; and it may be let go on a thread
// other than the one that took it.
inline void expect_one_holder_at_a_time(const SignInLockTaker& locks) {
  using std::chrono::milliseconds;
  auto first = locks.take(milliseconds(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(locks.refusal(milliseconds(0)), SignInLockFailure::kBusy);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(locks.refusal(milliseconds(200)), SignInLockFailure::kBusy);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, milliseconds(200)) << "gave up before its bound";
  EXPECT_LT(waited, std::chrono::seconds(10)) << "waited far past its bound";

  auto waiter =
      std::async(std::launch::async, [&locks] { return locks.take(milliseconds(20000)); });
  EXPECT_EQ(waiter.wait_for(milliseconds(100)), std::future_status::timeout);
  first.reset();
  auto second = waiter.get();
  ASSERT_TRUE(second) << "the waiter did not get the lock once it was let go";
  EXPECT_FALSE(locks.take(milliseconds(0)));

  std::thread([held = std::move(second)]() mutable { held.reset(); }).join();
  EXPECT_TRUE(locks.take(milliseconds(0)));
}

// The place user_sign_in_lock_place gives now, with the program's bound, or
// none when `want` is none.
inline void expect_user_place(const std::optional<std::string>& want) {
  const auto place = user_sign_in_lock_place();
  ASSERT_EQ(place.has_value(), want.has_value());
  if (!place) return;
  EXPECT_EQ(place->name, *want);
  EXPECT_EQ(place->bound, kSignInLockBound);
}

}  // namespace halvane::test
