#pragma once
// The saved sign-in record in its two kinds and its exact stored text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/secret_string.hpp"
#include "platform/sign_in_store.hpp"

namespace halvane {

inline constexpr std::string_view kNotReadableMessage =
    "the saved sign-in is not readable: run `halvane-mcp login` again";
inline constexpr std::string_view kDeviceNotPasswordMessage =
    "the saved sign-in is a device sign-in, not a password one";
inline constexpr std::string_view kDeviceReplacedMessage =
    "the saved sign-in was replaced while this command ran; start it again to use the new one";

struct PasswordSignIn {
  std::string signin;  // base address, already normalised
  std::string key;     // publishable key
  SecretString refresh_token;
};

struct DeviceSignIn {
  std::string issuer;
  std::string client_id;
  std::string resource;  // the seat's address, as the issuer returned it
  SecretString refresh_token;
  SecretBytes key;          // PKCS#8 DER of the device key
  std::string fingerprint;  // may be empty
};

class SavedSignIn {
 public:
  std::variant<PasswordSignIn, DeviceSignIn> record;

  // Compact JSON, keys in byte order; the text holds the secrets, so it is a
  // SecretString.
  [[nodiscard]] SecretString to_json() const;

  [[nodiscard]] bool is_device() const { return std::holds_alternative<DeviceSignIn>(record); }
};

struct NothingSaved {};

// Saved text that is not a readable record: not JSON, a required field
// missing or not a string, or (a device record) a key that is not padded
// standard base64. Its message is kNotReadableMessage, except to a reader that
// wants a password sign-in while its "kind" says "device".
struct UnreadableSignIn {
  bool says_device = false;
};

// What one reading of the store found.
using LoadedSignIn = std::variant<NothingSaved, UnreadableSignIn, SavedSignIn>;

// Reads stored text: a device record when "kind" is the string "device", else
// a password one. Never NothingSaved.
[[nodiscard]] LoadedSignIn read_saved_sign_in(std::string_view text);

// One read of the store, read as above; the error is the store's failure
// message. Blocking: async flows run it on the blocking pool.
[[nodiscard]] std::expected<LoadedSignIn, std::string> load_saved_sign_in(SignInStore& store);

// Replaces whatever the store holds with the record's text; the error is the
// store's failure message. Blocking, like load_saved_sign_in.
[[nodiscard]] std::expected<void, std::string> save_saved_sign_in(SignInStore& store,
                                                                  const SavedSignIn& saved);

// The device record of a reading; null for nothing, a password record or an
// unreadable one.
[[nodiscard]] const DeviceSignIn* saved_device(const LoadedSignIn& loaded) noexcept;
[[nodiscard]] DeviceSignIn* saved_device(LoadedSignIn& loaded) noexcept;
// The password record of a reading, left in place; null for anything else.
[[nodiscard]] const PasswordSignIn* saved_password(const LoadedSignIn& loaded) noexcept;

// The password record of a reading, nothing when nothing is saved, or the
// message: kDeviceNotPasswordMessage when "kind" says "device" (readable or
// not), kNotReadableMessage for other unreadable text.
[[nodiscard]] std::expected<std::optional<PasswordSignIn>, std::string> password_sign_in(
    LoadedSignIn loaded);

// The device record of a reading if it is still `ours` (the same key,
// issuer, client and seat, whatever its refresh token), nothing when nothing
// is saved, or the message: kNotReadableMessage for unreadable text,
// kDeviceReplacedMessage for any other sign-in.
[[nodiscard]] std::expected<std::optional<DeviceSignIn>, std::string> same_device_sign_in(
    LoadedSignIn loaded, const DeviceSignIn& ours);

}  // namespace halvane
