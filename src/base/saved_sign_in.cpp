/*
 * Converts a saved sign-in between its stored JSON text and typed records, and moves it in and out
 * of a SignInStore. Loading reads the text, picks the device or the password form by its "kind",
 * and yields nothing saved, an unreadable record or a usable one; saving runs the other way
 * through to_json. The last functions narrow a loaded value to the form a caller needs, or say in
 * a message why it does not fit. Exceptions from the store's read and write are turned into error
 * strings.
 */
#include "base/saved_sign_in.hpp"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/secret_json.hpp"
#include "base/secret_json_reader.hpp"

namespace halvane {
namespace {

// The stored text is written by write_secret_json rather than through
// nlohmann::json: the library's dump grows its output by reallocation and its
// values hold copies of every field, and none of those buffers could be wiped.
// It is read by read_secret_json for the same reason.

bool kind_says_device(const SecretJsonObject& record) {
  // A missing "kind" counts as a password record, which is how password_text writes one. Any value
  // other than "device" is treated the same way.
  const SecretString* kind = record.text("kind");
  return kind != nullptr && kind->view() == "device";
}

// The record is not const so that the refresh token can be moved out rather than copied. The null
// checks come before that move.
std::optional<PasswordSignIn> read_password(SecretJsonObject& record) {
  const SecretString* signin = record.text("signin");
  const SecretString* key = record.text("key");
  SecretString* refresh_token = record.text("refresh_token");
  if (signin == nullptr || key == nullptr || refresh_token == nullptr) return std::nullopt;
  return PasswordSignIn{std::string(signin->view()), std::string(key->view()),
                        std::move(*refresh_token)};
}

std::optional<DeviceSignIn> read_device(SecretJsonObject& record) {
  const SecretString* key_text = record.text("key");
  std::optional<std::vector<std::uint8_t>> key;
  // An absent key and one that is not valid base64 both leave this empty, so a single check covers
  // them.
  if (key_text != nullptr) key = base64_decode(key_text->view());
  if (!key) return std::nullopt;
  // Wrapped before the other fields are checked, so that the early return below does not leave the
  // decoded key in a plain vector.
  SecretBytes key_bytes(std::move(*key));

  const SecretString* issuer = record.text("issuer");
  const SecretString* client_id = record.text("client_id");
  const SecretString* resource = record.text("resource");
  SecretString* refresh_token = record.text("refresh_token");
  if (issuer == nullptr || client_id == nullptr || resource == nullptr ||
      refresh_token == nullptr) {
    return std::nullopt;
  }
  // The one optional field: a record without it still loads, with an empty fingerprint.
  const SecretString* fingerprint = record.text("fingerprint");
  return DeviceSignIn{std::string(issuer->view()),
                      std::string(client_id->view()),
                      std::string(resource->view()),
                      std::move(*refresh_token),
                      std::move(key_bytes),
                      fingerprint != nullptr ? std::string(fingerprint->view()) : std::string()};
}

// Turns a record that may be missing into a reading.
template <typename Record>
LoadedSignIn as_loaded(std::optional<Record> record, bool says_device) {
  // says_device is kept so that password_sign_in can still tell a broken device record from other
  // unreadable text.
  if (!record) return UnreadableSignIn{says_device};
  return SavedSignIn{std::move(*record)};
}

// Writes no "kind"; adding one with the value "device" would send the record to read_device on the
// next load. The members are listed in ascending byte order.
SecretString password_text(const PasswordSignIn& p) {
  return write_secret_json({
      {"key", p.key},
      {"refresh_token", p.refresh_token.view()},
      {"signin", p.signin},
  });
}

SecretString device_text(const DeviceSignIn& d) {
  // The base64 form is as secret as the key itself, so it is held in a SecretString. It is a named
  // local because the list below holds only a view of it.
  SecretString key(base64_encode(d.key.bytes()));
  return write_secret_json({
      {"client_id", d.client_id},
      {"fingerprint", d.fingerprint},
      {"issuer", d.issuer},
      {"key", key.view()},
      {"kind", "device"},
      {"refresh_token", d.refresh_token.view()},
      {"resource", d.resource},
  });
}

}  // namespace

LoadedSignIn read_saved_sign_in(std::string_view text) {
  // These names are the union of what device_text and password_text write, since the kind is not
  // known until the object has been read.
  auto record = read_secret_json(text, {"client_id", "fingerprint", "issuer", "key", "kind",
                                        "refresh_token", "resource", "signin"});
  if (!record) return UnreadableSignIn{};
  if (kind_says_device(*record)) return as_loaded(read_device(*record), true);
  return as_loaded(read_password(*record), false);
}

SecretString SavedSignIn::to_json() const {
  if (const auto* device = std::get_if<DeviceSignIn>(&record)) return device_text(*device);
  return password_text(std::get<PasswordSignIn>(record));
}

// An error here means that the store failed. Nothing saved and an unreadable record are ordinary
// results, so callers must look at which alternative they got.
std::expected<LoadedSignIn, std::string> load_saved_sign_in(SignInStore& store) {
  // The read text is a SecretString: its whole buffer is wiped when it goes.
  std::expected<std::optional<SecretString>, std::string> text;
  try {
    text = store.read();
  } catch (const std::exception& e) {
    text = std::unexpected(store_failure_message(e.what()));
  }
  // Two layers are unwrapped in order: first whether the read worked, then whether it found any
  // text.
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return NothingSaved{};
  return read_saved_sign_in((*text)->view());
}

std::expected<void, std::string> save_saved_sign_in(SignInStore& store, const SavedSignIn& saved) {
  // Built outside the try, so only exceptions from the write itself are reported as store
  // failures.
  const SecretString text = saved.to_json();
  try {
    return store.write(text.view());
  } catch (const std::exception& e) {
    return std::unexpected(store_failure_message(e.what()));
  }
}

// Null for nothing saved, an unreadable record and a password sign-in alike. The pointer leads
// into loaded and is valid only while that value lives and keeps its record.
const DeviceSignIn* saved_device(const LoadedSignIn& loaded) noexcept {
  const auto* saved = std::get_if<SavedSignIn>(&loaded);
  return saved != nullptr ? std::get_if<DeviceSignIn>(&saved->record) : nullptr;
}

DeviceSignIn* saved_device(LoadedSignIn& loaded) noexcept {
  auto* saved = std::get_if<SavedSignIn>(&loaded);
  return saved != nullptr ? std::get_if<DeviceSignIn>(&saved->record) : nullptr;
}

const PasswordSignIn* saved_password(const LoadedSignIn& loaded) noexcept {
  const auto* saved = std::get_if<SavedSignIn>(&loaded);
  return saved != nullptr ? std::get_if<PasswordSignIn>(&saved->record) : nullptr;
}

// Nothing saved is a success with an empty optional; an unreadable record or a device sign-in is
// an error with a message. The argument is taken by value so that the record can be moved out.
std::expected<std::optional<PasswordSignIn>, std::string> password_sign_in(LoadedSignIn loaded) {
  if (std::holds_alternative<NothingSaved>(loaded)) return std::nullopt;
  if (const auto* unreadable = std::get_if<UnreadableSignIn>(&loaded)) {
    return std::unexpected(
        std::string(unreadable->says_device ? kDeviceNotPasswordMessage : kNotReadableMessage));
  }
  auto& saved = std::get<SavedSignIn>(loaded);
  // Must precede the std::get below, which throws if the record holds a device sign-in.
  if (saved.is_device()) return std::unexpected(std::string(kDeviceNotPasswordMessage));
  return std::get<PasswordSignIn>(std::move(saved.record));
}

// Checks that the store still holds the sign-in the caller is using. Key, issuer, client_id and
// resource must match; the refresh token is not compared, so a record that differs only in its
// token is accepted and returned with the stored token.
std::expected<std::optional<DeviceSignIn>, std::string> same_device_sign_in(
    LoadedSignIn loaded, const DeviceSignIn& ours) {
  if (std::holds_alternative<NothingSaved>(loaded)) return std::nullopt;
  if (std::holds_alternative<UnreadableSignIn>(loaded)) {
    return std::unexpected(std::string(kNotReadableMessage));
  }
  DeviceSignIn* saved = saved_device(loaded);
  // The null test comes first because the other comparisons dereference saved. A password sign-in
  // in the store gives null and so counts as replaced.
  if (saved == nullptr || saved->key != ours.key || saved->issuer != ours.issuer ||
      saved->client_id != ours.client_id || saved->resource != ours.resource) {
    return std::unexpected(std::string(kDeviceReplacedMessage));
  }
  return std::move(*saved);
}

}  // namespace halvane
