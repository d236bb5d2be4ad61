/*
 * Keeps members in a vector in the order they were first set and looks them up by a linear scan;
 * set keeps names unique, so the first match is the only one.
 */
#include "base/secret_json_object.hpp"

#include <algorithm>

namespace halvane {

const SecretJsonValue* SecretJsonObject::find(std::string_view name) const noexcept {
  const auto it = std::ranges::find(members_, name, &decltype(members_)::value_type::first);
  return it != members_.end() ? &it->second : nullptr;
}

SecretString* SecretJsonObject::text(std::string_view name) noexcept {
  const auto it = std::ranges::find(members_, name, &decltype(members_)::value_type::first);
  return it != members_.end() ? std::get_if<SecretString>(&it->second) : nullptr;
}

const SecretString* SecretJsonObject::text(std::string_view name) const noexcept {
  const SecretJsonValue* value = find(name);
  return value != nullptr ? std::get_if<SecretString>(value) : nullptr;
}

std::optional<std::uint64_t> SecretJsonObject::unsigned_number(
    std::string_view name) const noexcept {
  const SecretJsonValue* value = find(name);
  const auto* number = value != nullptr ? std::get_if<std::uint64_t>(value) : nullptr;
  // A number of another type is not converted: -1 (signed) and 1.0 (double) both give nullopt.
  if (number == nullptr) return std::nullopt;
  return *number;
}

void SecretJsonObject::set(std::string_view name, SecretJsonValue value) {
  const auto it = std::ranges::find(members_, name, &decltype(members_)::value_type::first);
  if (it != members_.end()) {
    it->second = std::move(value);
    return;
  }
  // Appending may move the vector's storage, so pointers given earlier by find or text must not be
  // used afterwards.
  members_.emplace_back(std::string(name), std::move(value));
}

}  // namespace halvane
