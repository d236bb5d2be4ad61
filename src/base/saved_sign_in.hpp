#pragma once
// The saved sign-in record in its two kinds and its exact stored text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/sign_in_store.hpp"
#include "platform/secret_string.hpp"

namespace halvane {

inline constexpr std::string_view kNotReadableMessage =
    "the saved sign-in is not readable: run `halvane-mcp login` again";
inline constexpr std::string_view kDeviceNotPasswordMessage =
    "the saved sign-in is a device sign-in, not a password one";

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

  // A device record when "kind" is the string "device", else a password one;
  // kNotReadableMessage when the text is not JSON or a required field is
  // missing, not a string, or (the device key) not padded standard base64.
  [[nodiscard]] static std::expected<SavedSignIn, std::string> parse(std::string_view text);
  // Compact JSON, keys in byte order; the text holds the secrets, so it is a
  // SecretString.
  [[nodiscard]] SecretString to_json() const;

  [[nodiscard]] bool is_device() const { return std::holds_alternative<DeviceSignIn>(record); }
};

// As parse, but a device record gives kDeviceNotPasswordMessage.
[[nodiscard]] std::expected<PasswordSignIn, std::string> parse_password_sign_in(
    std::string_view text);

// The saved device sign-in if there is one; nothing for no record, a password
// record or an unreadable one; the store's failure message otherwise.
[[nodiscard]] std::expected<std::optional<DeviceSignIn>, std::string> device_sign_in(
    SignInStore& store);

}  // namespace halvane
