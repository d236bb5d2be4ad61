#pragma once
// An in-memory store in which another process saves a newer sign-in right
// after the first read: the read sees the older one, every later read the
// newer.
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "support/memory_sign_in_store.hpp"

namespace halvane::test {

class RacingStore : public MemorySignInStore {
 public:
  using MemorySignInStore::MemorySignInStore;
  std::string after_first_read;
  std::expected<std::optional<SecretString>, std::string> read() override {
    auto text = MemorySignInStore::read();
    if (!after_first_read.empty()) set_saved(std::exchange(after_first_read, {}));
    return text;
  }
};

}  // namespace halvane::test
