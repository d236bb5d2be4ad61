#pragma once
// A hold on this user's saved sign-in that excludes every other process of
// the same user. A flow that reads the record, acts on it at a remote party
// and writes the outcome back (a renewal that rotates the refresh token, a
// login, a logout) holds it from the read through the write, so that no
// other process acts on a record that is about to be replaced, nor writes an
// older record over a newer one.
//
// The hold is advisory and never ends a command: a flow that cannot have it
// within the bound goes on without it, as it would if there were no lock.
// It is let go when the SignInLock is destroyed, from whatever thread, and
// by the system when the process ends however it ends.
//
// Each platform build supplies the one implementation file: on Linux a
// flock(2) on an empty file in the user's runtime directory, on Windows a
// LockFileEx on an empty file in the user's local app data folder.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace halvane {

// How long a taker waits before it goes on without the hold. A holder keeps
// it for one renewal at most: two store calls around one request to the
// sign-in service, whose client gives up after 20 s. 30 s outlasts that with
// room to spare, and a holder that never lets go (a stopped process) costs
// each renewal elsewhere no more than that.
inline constexpr std::chrono::seconds kSignInLockBound{30};

struct SignInLockPlace {
  std::string name;  // the lock file's path (UTF-8 on Windows)
  std::chrono::milliseconds bound = kSignInLockBound;
};

enum class SignInLockFailure {
  kUnusable,  // the place cannot hold the lock: missing, not private, not a file of ours
  kBusy,      // another holder kept it for the whole bound
};

// Where this user's processes meet, or nothing when the session offers no
// private per-user place for it (on Linux the user's runtime directory, as
// user_runtime_directory finds it; on Windows %LOCALAPPDATA%, unset or
// relative).
[[nodiscard]] std::optional<SignInLockPlace> user_sign_in_lock_place();

class SignInLock {
 public:
  // Blocks for up to place.bound: call it on the blocking pool.
  [[nodiscard]] static std::expected<SignInLock, SignInLockFailure> acquire(
      const SignInLockPlace& place);

  SignInLock(SignInLock&& other) noexcept;
  SignInLock& operator=(SignInLock&& other) noexcept;
  SignInLock(const SignInLock&) = delete;
  SignInLock& operator=(const SignInLock&) = delete;
  ~SignInLock();

 private:
  struct Hold;
  explicit SignInLock(std::unique_ptr<Hold> hold);
  std::unique_ptr<Hold> hold_;
};

// The hold a flow takes: nothing when there is no place or the lock cannot be
// had, and the flow goes on without it. Blocks like acquire.
[[nodiscard]] inline std::optional<SignInLock> hold_sign_in_lock(
    const std::optional<SignInLockPlace>& place) {
  if (!place) return std::nullopt;
  auto lock = SignInLock::acquire(*place);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace halvane
