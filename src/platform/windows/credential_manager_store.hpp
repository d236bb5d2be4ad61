#pragma once
// The saved sign-in in the Windows Credential Manager: one generic credential
// whose target name is "sign-in.halvane-mcp" (user "sign-in" of service
// "halvane-mcp"), persisted for the enterprise (it roams with the profile),
// its secret the record's text in UTF-16LE.
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sign_in_store.hpp"

namespace halvane {

inline constexpr std::string_view kCredentialManagerStoreName = "the Windows Credential Manager";
// CRED_MAX_CREDENTIAL_BLOB_SIZE is 5 * 512 bytes: 1280 UTF-16 code units.
inline constexpr std::size_t kMaxSecretCodeUnits = 1280;

class CredentialManagerStore final : public SignInStore {
 public:
  // `target` is the credential's target name; tests give one of their own.
  explicit CredentialManagerStore(std::wstring target = L"sign-in.halvane-mcp");

  [[nodiscard]] std::string name() const override {
    return std::string(kCredentialManagerStoreName);
  }
  // A secret that is not valid UTF-16LE (an odd byte count, an unpaired
  // surrogate) is a failure, not a record.
  [[nodiscard]] std::expected<std::optional<SecretString>, std::string> read() override;
  // A text of more than 1280 UTF-16 code units is refused before the store
  // is touched, and the credential saved before stays as it was.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view text) override;
  [[nodiscard]] std::expected<bool, std::string> remove() override;
  // This user's lock: every program of this user that keeps the credential
  // shares it.
  [[nodiscard]] std::optional<SignInLockPlace> lock_place() const override {
    return user_sign_in_lock_place();
  }

 private:
  // The first operation checks that this process may use the Credential
  // Manager; its outcome, failure included, holds for every later call.
  [[nodiscard]] std::expected<void, std::string> opened();

  std::wstring target_;
  std::once_flag opened_flag_;
  std::string open_failure_;
  // One call at a time, so a read never sees half of a replace.
  std::mutex calls_;
};

}  // namespace halvane
