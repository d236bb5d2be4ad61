/*
 * Keeps one secret text as a generic credential, converted between the program's UTF-8 and the
 * store's UTF-16. Read, write and remove each begin with opened(), which asks Windows once whether
 * the session can keep such credentials and gives the same answer afterwards. They then take the
 * calls_ mutex around the credential call, so calls on one object run one at a time. Failures come
 * back as text through store_failure_message, while a credential that does not exist is a normal
 * result: an empty optional from read, false from remove.
 */
#include "platform/windows/credential_manager_store.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/windows/windows_error.hpp"
#include "platform/windows/wiped_wide.hpp"

namespace halvane {
namespace {

// Wipes the secret in the buffer CredReadW allocated before CredFree releases it, as the freed
// memory could otherwise still hold the text.
struct CredentialFree {
  void operator()(CREDENTIALW* credential) const noexcept {
    if (credential->CredentialBlob != nullptr) {
      ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    ::CredFree(credential);
  }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

constexpr std::string_view kTooLong =
    "the secret is too long for the Windows Credential Manager: at most 1280 UTF-16 code units";

}  // namespace

CredentialManagerStore::CredentialManagerStore(std::wstring target) : target_(std::move(target)) {}

std::expected<void, std::string> CredentialManagerStore::opened() {
  std::call_once(opened_flag_, [this] {
    // A logon session without a profile (a service, a network logon) keeps
    // no generic credential at all; CredGetSessionTypes says so without
    // touching any credential. Whether it may roam is CredWriteW's to say.
    DWORD persist[CRED_TYPE_MAXIMUM] = {};
    if (::CredGetSessionTypes(CRED_TYPE_MAXIMUM, persist) == 0) {
      open_failure_ = windows_error_text(::GetLastError());
    } else if (persist[CRED_TYPE_GENERIC] == CRED_PERSIST_NONE) {
      open_failure_ = "this logon session cannot keep credentials";
    }
  });
  // An empty open_failure_ stands for success, so a failure must leave some text in it.
  if (!open_failure_.empty()) return std::unexpected(store_failure_message(open_failure_));
  return {};
}

std::expected<std::optional<SecretString>, std::string> CredentialManagerStore::read() {
  if (auto ok = opened(); !ok) return std::unexpected(ok.error());
  const std::lock_guard lock(calls_);
  PCREDENTIALW raw = nullptr;
  if (::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw) == 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) return std::optional<SecretString>{};
    return std::unexpected(store_failure_message(windows_error_text(error)));
  }
  // Owns the buffer from here on, so every return below wipes and frees it.
  const CredentialPtr credential(raw);
  const DWORD size = credential->CredentialBlobSize;
  if (size % sizeof(wchar_t) != 0) {
    return std::unexpected(
        store_failure_message("the saved secret is not UTF-16: it has an odd number of bytes"));
  }
  WipedWide wide;
  wide.text.resize(size / sizeof(wchar_t));
  // The copy is skipped for an empty blob, whose pointer may be null: memcpy needs valid pointers
  // even for zero bytes.
  if (size > 0) std::memcpy(wide.text.data(), credential->CredentialBlob, size);
  auto text = to_utf8(wide.text);
  if (!text) {
    return std::unexpected(store_failure_message("the saved secret is not valid UTF-16: " +
                                                 windows_error_text(text.error())));
  }
  return std::optional<SecretString>{SecretString(std::move(*text))};
}

std::expected<void, std::string> CredentialManagerStore::write(std::string_view text) {
  if (auto ok = opened(); !ok) return std::unexpected(ok.error());
  WipedWide wide;
  auto converted = to_utf16(text);
  if (!converted) {
    return std::unexpected(store_failure_message("the text to save is not valid UTF-8"));
  }
  wide.text = std::move(*converted);
  // Counts code units, not characters: a character outside the BMP takes two, so 640 of those fill
  // the limit.
  if (wide.text.size() > kMaxSecretCodeUnits) {
    return std::unexpected(store_failure_message(kTooLong));
  }
  std::wstring user = L"sign-in";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.Flags = 0;
  // The structure only borrows target_, user and wide, which must stay alive and unchanged until
  // CredWriteW returns.
  credential.TargetName = target_.data();
  credential.UserName = user.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  // The size is in bytes, without a terminator: 1280 code units give 2560.
  credential.CredentialBlobSize = static_cast<DWORD>(wide.text.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(wide.text.data());
  const std::lock_guard lock(calls_);
  if (::CredWriteW(&credential, 0) == 0) {
    return std::unexpected(store_failure_message(windows_error_text(::GetLastError())));
  }
  return {};
}

std::expected<bool, std::string> CredentialManagerStore::remove() {
  if (auto ok = opened(); !ok) return std::unexpected(ok.error());
  const std::lock_guard lock(calls_);
  if (::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0) == 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) return false;
    return std::unexpected(store_failure_message(windows_error_text(error)));
  }
  return true;
}

}  // namespace halvane
