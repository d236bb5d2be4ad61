/*
 * Holds at most one saved text in memory, with a scripted failure slot for each of read, write and
 * remove. Every operation takes the same mutex and looks at its own slot before it touches the
 * saved text. Test set-up and inspection go round those slots.
 */
#include "support/memory_sign_in_store.hpp"

#include <utility>

namespace halvane::test {

std::expected<std::optional<SecretString>, std::string> MemorySignInStore::read() {
  const std::lock_guard lock(mutex_);
  if (read_failure_) return std::unexpected(store_failure_message(*read_failure_));
  return saved_;
}

std::expected<void, std::string> MemorySignInStore::write(std::string_view text) {
  const std::lock_guard lock(mutex_);
  // Returning here comes before both the store and the count, so a refused write changes neither.
  if (write_failure_) return std::unexpected(store_failure_message(*write_failure_));
  saved_ = SecretString(text);
  ++writes_;
  return {};
}

std::expected<bool, std::string> MemorySignInStore::remove() {
  const std::lock_guard lock(mutex_);
  if (remove_failure_) return std::unexpected(store_failure_message(*remove_failure_));
  // Noted before the reset, since the result tells whether there was anything to remove: true the
  // first time, false on an empty store.
  const bool had = saved_.has_value();
  saved_.reset();
  return had;
}

void MemorySignInStore::fail_reads(std::optional<std::string> reason) {
  const std::lock_guard lock(mutex_);
  read_failure_ = std::move(reason);
}

void MemorySignInStore::fail_writes(std::optional<std::string> reason) {
  const std::lock_guard lock(mutex_);
  write_failure_ = std::move(reason);
}

void MemorySignInStore::fail_removes(std::optional<std::string> reason) {
  const std::lock_guard lock(mutex_);
  remove_failure_ = std::move(reason);
}

std::optional<SecretString> MemorySignInStore::saved() const {
  const std::lock_guard lock(mutex_);
  return saved_;
}

// Leaves writes_ alone and ignores write_failure_; nullopt empties the store.
void MemorySignInStore::set_saved(std::optional<std::string_view> text) {
  const std::lock_guard lock(mutex_);
  if (text) {
    saved_ = SecretString(*text);
  } else {
    saved_.reset();
  }
}

std::optional<SignInLockPlace> MemorySignInStore::lock_place() const {
  const std::lock_guard lock(mutex_);
  return lock_place_;
}

void MemorySignInStore::set_lock_place(std::optional<SignInLockPlace> place) {
  const std::lock_guard lock(mutex_);
  lock_place_ = std::move(place);
}

std::size_t MemorySignInStore::write_count() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace halvane::test
