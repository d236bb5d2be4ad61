#include "base/saved_sign_in.hpp"

#include <cstddef>
#include <exception>
#include <utility>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/secret_json.hpp"

namespace halvane {
namespace {

// The stored text is written by write_secret_json rather than through
// nlohmann::json: the library's dump grows its output by reallocation and its
// values hold copies of every field, and none of those buffers could be wiped.

// Wipes every string in a parsed value before nlohmann frees it. The parser's
// own scratch buffer, which held each string while it was read, is out of
// reach and is released unwiped. nlohmann throws only for a wrong type or a
// primitive's iterator, and both are ruled out before each call.
// NOLINTNEXTLINE(bugprone-exception-escape)
void wipe_json_strings(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_json_strings(child);
  }
}

// Owns a parsed record and wipes its strings however the parse ends.
class ParsedRecord {
 public:
  explicit ParsedRecord(nlohmann::json value) noexcept : value_(std::move(value)) {}
  // A moved-from json is null, so only the last owner has strings to wipe.
  ParsedRecord(ParsedRecord&&) noexcept = default;
  ParsedRecord& operator=(ParsedRecord&&) = delete;
  ~ParsedRecord() { wipe_json_strings(value_); }

  // The member's string, or null when it is missing or not a string.
  // NOLINTNEXTLINE(bugprone-exception-escape): the type is checked first.
  [[nodiscard]] std::string* string_member(const char* name) noexcept {
    if (!value_.is_object()) return nullptr;
    const auto it = value_.find(name);
    if (it == value_.end() || !it->is_string()) return nullptr;
    return &it->get_ref<std::string&>();
  }
  [[nodiscard]] bool is_device() noexcept {
    const std::string* kind = string_member("kind");
    return kind != nullptr && *kind == "device";
  }

 private:
  nlohmann::json value_;
};

std::optional<PasswordSignIn> read_password(ParsedRecord& record) {
  std::string* signin = record.string_member("signin");
  std::string* key = record.string_member("key");
  std::string* refresh_token = record.string_member("refresh_token");
  if (signin == nullptr || key == nullptr || refresh_token == nullptr) return std::nullopt;
  return PasswordSignIn{*signin, *key, SecretString(std::move(*refresh_token))};
}

std::optional<DeviceSignIn> read_device(ParsedRecord& record) {
  const std::string* key_text = record.string_member("key");
  std::optional<std::vector<std::uint8_t>> key;
  if (key_text != nullptr) key = base64_decode(*key_text);
  if (!key) return std::nullopt;
  SecretBytes key_bytes(std::move(*key));

  std::string* issuer = record.string_member("issuer");
  std::string* client_id = record.string_member("client_id");
  std::string* resource = record.string_member("resource");
  std::string* refresh_token = record.string_member("refresh_token");
  if (issuer == nullptr || client_id == nullptr || resource == nullptr ||
      refresh_token == nullptr) {
    return std::nullopt;
  }
  const std::string* fingerprint = record.string_member("fingerprint");
  return DeviceSignIn{*issuer,
                      *client_id,
                      *resource,
                      SecretString(std::move(*refresh_token)),
                      std::move(key_bytes),
                      fingerprint != nullptr ? *fingerprint : std::string()};
}

// Turns a record that may be missing into a reading.
template <typename Record>
LoadedSignIn as_loaded(std::optional<Record> record, bool says_device) {
  if (!record) return UnreadableSignIn{says_device};
  return SavedSignIn{std::move(*record)};
}

SecretString password_text(const PasswordSignIn& p) {
  return write_secret_json({
      {"key", p.key},
      {"refresh_token", p.refresh_token.view()},
      {"signin", p.signin},
  });
}

SecretString device_text(const DeviceSignIn& d) {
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
  auto value = parse_json(text);
  if (!value) return UnreadableSignIn{};
  ParsedRecord record(std::move(*value));
  if (record.is_device()) return as_loaded(read_device(record), true);
  return as_loaded(read_password(record), false);
}

SecretString SavedSignIn::to_json() const {
  if (const auto* device = std::get_if<DeviceSignIn>(&record)) return device_text(*device);
  return password_text(std::get<PasswordSignIn>(record));
}

std::expected<LoadedSignIn, std::string> load_saved_sign_in(SignInStore& store) {
  // The read text is a SecretString: its whole buffer is wiped when it goes.
  std::expected<std::optional<SecretString>, std::string> text;
  try {
    text = store.read();
  } catch (const std::exception& e) {
    text = std::unexpected(store_failure_message(e.what()));
  }
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return NothingSaved{};
  return read_saved_sign_in((*text)->view());
}

std::expected<void, std::string> save_saved_sign_in(SignInStore& store, const SavedSignIn& saved) {
  const SecretString text = saved.to_json();
  try {
    return store.write(text.view());
  } catch (const std::exception& e) {
    return std::unexpected(store_failure_message(e.what()));
  }
}

const DeviceSignIn* saved_device(const LoadedSignIn& loaded) noexcept {
  const auto* saved = std::get_if<SavedSignIn>(&loaded);
  return saved != nullptr ? std::get_if<DeviceSignIn>(&saved->record) : nullptr;
}

DeviceSignIn* saved_device(LoadedSignIn& loaded) noexcept {
  auto* saved = std::get_if<SavedSignIn>(&loaded);
  return saved != nullptr ? std::get_if<DeviceSignIn>(&saved->record) : nullptr;
}

std::expected<std::optional<PasswordSignIn>, std::string> password_sign_in(LoadedSignIn loaded) {
  if (std::holds_alternative<NothingSaved>(loaded)) return std::nullopt;
  if (const auto* unreadable = std::get_if<UnreadableSignIn>(&loaded)) {
    return std::unexpected(
        std::string(unreadable->says_device ? kDeviceNotPasswordMessage : kNotReadableMessage));
  }
  auto& saved = std::get<SavedSignIn>(loaded);
  if (saved.is_device()) return std::unexpected(std::string(kDeviceNotPasswordMessage));
  return std::get<PasswordSignIn>(std::move(saved.record));
}

}  // namespace halvane
