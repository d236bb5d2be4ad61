#pragma once
// The saved sign-in in the freedesktop Secret Service (gnome-keyring, KWallet),
// through libsecret: one item in the default collection, found by exactly the
// attributes service="halvane-mcp" and user="sign-in", so that
// `secret-tool lookup service halvane-mcp user sign-in` sees the same item.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sign_in_store.hpp"

namespace halvane {

inline constexpr std::string_view kSecretServiceStoreName = "the Secret Service keyring";

class SecretServiceStore final : public SignInStore {
 public:
  // Connects lazily: nothing touches D-Bus until the first operation.
  SecretServiceStore();
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  [[nodiscard]] std::string name() const override { return std::string(kSecretServiceStoreName); }
  // A secret that is not valid UTF-8 is a failure, not a record.
  [[nodiscard]] std::expected<std::optional<SecretString>, std::string> read() override;
  [[nodiscard]] std::expected<void, std::string> write(std::string_view text) override;
  [[nodiscard]] std::expected<bool, std::string> remove() override;
  // This user's lock: every program of this user that keeps the item shares it.
  [[nodiscard]] std::optional<SignInLockPlace> lock_place() const override {
    return user_sign_in_lock_place();
  }

 private:
  struct Connection;

  // The first call connects to the service and opens an encrypted session; its
  // outcome, failure included, holds for every later call on this store.
  [[nodiscard]] std::expected<Connection*, std::string> connection();
  // A failure when an item that matches is locked.
  [[nodiscard]] static std::expected<void, std::string> fail_if_locked(Connection& c);

  std::once_flag opened_;
  std::unique_ptr<Connection> connection_;
  std::string open_failure_;
  // Calls are blocking D-Bus round trips; one at a time keeps a read from
  // seeing half of a replace.
  std::mutex calls_;
};

}  // namespace halvane
