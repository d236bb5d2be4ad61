#include "platform/secret_string.hpp"

#include <string.h>

#include <algorithm>

namespace halvane {

void wipe_bytes(void* p, std::size_t n) noexcept {
  // glibc's explicit_bzero is its vectorised memset behind a compiler
  // barrier: the same guarantee as OPENSSL_cleanse, which clears a word at a
  // time. Every block libcurl frees passes through here, many per request.
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

void wipe_string(std::string& s) noexcept {
  // capacity() excludes the terminator; the buffer holds capacity() + 1 bytes.
  wipe_bytes(s.data(), s.capacity());
  s.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe_string(value_);
    value_ = other.value_;
  }
  return *this;
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
  // A moved-from short string keeps its bytes in the small buffer.
  wipe_string(other.value_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe_string(value_);
    value_ = std::move(other.value_);
    wipe_string(other.value_);
  }
  return *this;
}

void SecretString::append(std::string_view more) {
  const std::size_t needed = value_.size() + more.size();
  if (needed > value_.capacity()) {
    std::string grown;
    grown.reserve(std::max(needed, value_.capacity() * 2));
    grown.append(value_);
    wipe_string(value_);
    value_ = std::move(grown);
  }
  value_.append(more);
}

void SecretString::pop_back() noexcept {
  value_.back() = '\0';
  value_.pop_back();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() noexcept {
  wipe_bytes(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

}  // namespace halvane
