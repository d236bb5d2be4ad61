#pragma once
// An in-memory SignInStore for unit tests of the flows that use the store.
// Each operation can be made to fail with a scripted reason, and writes are
// counted. Every member is safe to call from any thread.
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sign_in_store.hpp"

namespace halvane::test {

class MemorySignInStore : public SignInStore {
 public:
  MemorySignInStore() = default;
  explicit MemorySignInStore(std::string_view saved) : saved_(SecretString(saved)) {}

  [[nodiscard]] std::string name() const override { return "the test store"; }
  [[nodiscard]] std::expected<std::optional<SecretString>, std::string> read() override;
  [[nodiscard]] std::expected<void, std::string> write(std::string_view text) override;
  [[nodiscard]] std::expected<bool, std::string> remove() override;
  // None unless a test sets one.
  [[nodiscard]] std::optional<SignInLockPlace> lock_place() const override;

  // A failing operation gives store_failure_message(reason) and leaves the
  // saved text as it was. std::nullopt makes the operation work again.
  void fail_reads(std::optional<std::string> reason);
  void fail_writes(std::optional<std::string> reason);
  void fail_removes(std::optional<std::string> reason);

  // The saved text, as the next read would see it (ignoring scripted failures).
  [[nodiscard]] std::optional<SecretString> saved() const;
  // Replaces the saved text without counting a write (for test set-up).
  void set_saved(std::optional<std::string_view> text);
  // Writes that succeeded.
  [[nodiscard]] std::size_t write_count() const;
  void set_lock_place(std::optional<SignInLockPlace> place);

 private:
  mutable std::mutex mutex_;
  std::optional<SecretString> saved_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> remove_failure_;
  std::optional<SignInLockPlace> lock_place_;
  std::size_t writes_ = 0;
};

}  // namespace halvane::test
