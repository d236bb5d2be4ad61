#pragma once
// The one saved sign-in lives in the system's credential store, behind this
// interface. Every operation is a blocking call: async flows run them on the
// runtime's blocking pool (run_blocking) and await them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_string.hpp"
#include "platform/sign_in_lock.hpp"

namespace halvane {

class SignInStore {
 public:
  virtual ~SignInStore() = default;

  // The display name used in messages ("{store}").
  [[nodiscard]] virtual std::string name() const = 0;
  // Nothing saved gives an empty optional; a failure gives the store failure
  // message ("the system's credential store is not available (...)...").
  [[nodiscard]] virtual std::expected<std::optional<SecretString>, std::string> read() = 0;
  // Replaces the whole record with `text`.
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view text) = 0;
  // Whether there was a record to remove.
  [[nodiscard]] virtual std::expected<bool, std::string> remove() = 0;
  // Where the flows that read the record, act on it and write it back take
  // turns with every other process of this user (SignInLock); nothing when
  // there is no such place, and then they take no lock.
  [[nodiscard]] virtual std::optional<SignInLockPlace> lock_place() const = 0;
};

// "the system's credential store is not available ({reason}). This program
// keeps a sign-in nowhere else, so it cannot go on."
[[nodiscard]] std::string store_failure_message(std::string_view reason);

}  // namespace halvane
