#pragma once
// Owning holders for secrets (refresh tokens, session tokens, request bodies
// that carry them, key bytes). Their storage is wiped when released, and they
// never convert implicitly to a long-lived std::string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// Overwrites n bytes at p with zeros in a way the optimiser may not drop.
void wipe_bytes(void* p, std::size_t n) noexcept;

// Wipes a string's whole buffer, unused capacity included, then clears it.
void wipe_string(std::string& s) noexcept;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) noexcept : value_(std::move(value)) {}
  explicit SecretString(std::string_view value) : value_(value) {}
  explicit SecretString(const char* value) : value_(value) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString& operator=(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe_string(value_); }

  [[nodiscard]] std::string_view view() const noexcept { return value_; }
  [[nodiscard]] const char* data() const noexcept { return value_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
  [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
  // For building a secret in place; the caller must not copy the reference out.
  [[nodiscard]] std::string& mutable_value() noexcept { return value_; }
  // Appends; when the buffer must grow, the old one is wiped before it is
  // freed, which std::string's own growth never does.
  void append(std::string_view more);
  // Removes the last byte, wiping it. The string must not be empty.
  void pop_back() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.value_ == b.value_;
  }

 private:
  std::string value_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const std::uint8_t* p, std::size_t n) : bytes_(p, p + n) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t>& mutable_bytes() noexcept { return bytes_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return a.bytes_ == b.bytes_;
  }

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace halvane
