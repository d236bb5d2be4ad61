#pragma once
// The bounded wait for the sign-in lock, the same on every platform: each
// platform's SignInLock only says how one try goes.
#include <algorithm>
#include <chrono>
#include <expected>
#include <thread>

#include "platform/sign_in_lock.hpp"

namespace halvane {

enum class SignInLockTry { kTaken, kBusy, kUnusable };

// Tries until a try takes the lock, a try finds the place unusable, or
// `bound` has passed. A holder is mostly a store call or a request away from
// done, so the first pauses are short; the longest keeps a long wait cheap.
template <typename TryOnce>
[[nodiscard]] std::expected<void, SignInLockFailure> wait_for_sign_in_lock(
    std::chrono::milliseconds bound, TryOnce try_once) {
  constexpr std::chrono::milliseconds kFirstPause{1};
  constexpr std::chrono::milliseconds kLongestPause{25};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  Clock::duration pause = kFirstPause;
  for (;;) {
    switch (try_once()) {
      case SignInLockTry::kTaken:
        return {};
      case SignInLockTry::kUnusable:
        return std::unexpected(SignInLockFailure::kUnusable);
      case SignInLockTry::kBusy:
        break;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(SignInLockFailure::kBusy);
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min<Clock::duration>(pause * 2, kLongestPause);
  }
}

}  // namespace halvane
