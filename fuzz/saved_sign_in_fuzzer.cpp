// The saved sign-in reader on any stored text: a readable record is written
// back by the record writer as text that reads as the same record, and that
// text is the writer's fixed point.
#include <cstddef>
#include <cstdint>

#include "base/saved_sign_in.hpp"
#include "fuzz_support.hpp"

namespace {

using halvane::DeviceSignIn;
using halvane::PasswordSignIn;
using halvane::SavedSignIn;

bool same(const PasswordSignIn& a, const PasswordSignIn& b) {
  return a.signin == b.signin && a.key == b.key && a.refresh_token == b.refresh_token;
}

bool same(const DeviceSignIn& a, const DeviceSignIn& b) {
  return a.issuer == b.issuer && a.client_id == b.client_id && a.resource == b.resource &&
         a.refresh_token == b.refresh_token && a.key == b.key && a.fingerprint == b.fingerprint;
}

bool same(const SavedSignIn& a, const SavedSignIn& b) {
  if (a.is_device() != b.is_device()) return false;
  if (a.is_device())
    return same(std::get<DeviceSignIn>(a.record), std::get<DeviceSignIn>(b.record));
  return same(std::get<PasswordSignIn>(a.record), std::get<PasswordSignIn>(b.record));
}

// What "kind" says, read independently of the record reader.
bool says_device(std::string_view text) {
  const auto value = halvane::parse_json(text);
  return value && value->is_object() && value->value("kind", nlohmann::json()) == "device";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvane::fuzz::as_text(data, size);
  auto loaded = halvane::read_saved_sign_in(text);
  FUZZ_CHECK(!std::holds_alternative<halvane::NothingSaved>(loaded));
  if (const auto* unreadable = std::get_if<halvane::UnreadableSignIn>(&loaded)) {
    FUZZ_CHECK(unreadable->says_device == says_device(text));
    return 0;
  }
  const auto& saved = std::get<SavedSignIn>(loaded);
  FUZZ_CHECK(saved.is_device() == says_device(text));
  const halvane::SecretString written = saved.to_json();
  auto again = halvane::read_saved_sign_in(written.view());
  const auto* reread = std::get_if<SavedSignIn>(&again);
  FUZZ_CHECK(reread != nullptr);
  FUZZ_CHECK(same(saved, *reread));
  FUZZ_CHECK(reread->to_json() == written);
  // A password reading of it agrees with the kind.
  const bool device = saved.is_device();
  const auto password = halvane::password_sign_in(std::move(loaded));
  FUZZ_CHECK(password.has_value() != device);
  return 0;
}
