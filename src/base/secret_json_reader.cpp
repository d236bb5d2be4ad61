#include "base/secret_json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json_text.hpp"

namespace halvane {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a one-letter escape stands for; NUL for a letter that is no escape.
char unescaped(char letter) noexcept {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A number's value as parse_json gives it. A number whose double is infinite
// (1e400) is not JSON there, wherever it stands, so it is not here either.
bool number_value(std::string_view digits, bool negative, bool whole, SecretJsonValue* out) {
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  if (whole && !negative) {
    std::uint64_t value = 0;
    if (std::from_chars(first, last, value).ec == std::errc()) {
      if (out != nullptr) *out = value;
      return true;
    }
  } else if (whole) {
    std::int64_t value = 0;
    if (std::from_chars(first, last, value).ec == std::errc()) {
      if (out != nullptr) *out = value;
      return true;
    }
  }
  // strtod wants a terminated string; the program never changes the C locale.
  const std::string terminated(digits);
  const double value = std::strtod(terminated.c_str(), nullptr);
  if (!std::isfinite(value)) return false;
  if (out != nullptr) *out = value;
  return true;
}

// One pass over the text. Every method gives false when the text is not JSON
// (or nests too deeply, which too_deep() then tells) at the current position.
class SecretJsonReader {
 public:
  explicit SecretJsonReader(std::string_view text) noexcept : text_(text) {}

  std::expected<SecretJsonObject, SecretJsonFault> read(
      std::initializer_list<std::string_view> wanted);

 private:
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const noexcept { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) noexcept;
  void skip_space() noexcept;
  bool fail_too_deep() noexcept;

  bool read_members(SecretJsonObject& object, std::initializer_list<std::string_view> wanted);
  bool read_member(SecretJsonObject& object, std::string_view name,
                   std::initializer_list<std::string_view> wanted);
  bool skip_value(std::size_t depth);
  bool read_name_and_colon(SecretString* name);
  bool read_scalar(SecretJsonValue* out);
  bool read_literal(std::string_view word) noexcept;
  bool read_number(SecretJsonValue* out);
  bool skip_digits() noexcept;
  bool read_string(SecretString* out);
  [[nodiscard]] std::size_t raw_string_length() const noexcept;
  bool read_escape(std::string* out);
  bool read_unicode_escape(std::string* out);
  bool read_hex4(char32_t& value) noexcept;
  bool read_non_ascii(std::string* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool too_deep_ = false;
};

bool SecretJsonReader::consume(char c) noexcept {
  if (at_end() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

void SecretJsonReader::skip_space() noexcept {
  while (!at_end()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool SecretJsonReader::fail_too_deep() noexcept {
  too_deep_ = true;
  return false;
}

std::expected<SecretJsonObject, SecretJsonFault> SecretJsonReader::read(
    std::initializer_list<std::string_view> wanted) {
  const auto fault = [this] {
    return std::unexpected(too_deep_ ? SecretJsonFault::kTooDeep : SecretJsonFault::kNotJson);
  };
  skip_space();
  SecretJsonObject object;
  const bool is_object = peek() == '{';
  const bool read = is_object ? read_members(object, wanted) : skip_value(0);
  skip_space();
  if (!read || !at_end()) return fault();
  if (!is_object) return std::unexpected(SecretJsonFault::kNotAnObject);
  return object;
}

// At the opening brace of the outermost object.
bool SecretJsonReader::read_members(SecretJsonObject& object,
                                    std::initializer_list<std::string_view> wanted) {
  ++pos_;
  skip_space();
  if (consume('}')) return true;
  for (;;) {
    // Names are decoded to be compared; they are wiped like any other text.
    SecretString name;
    if (!read_name_and_colon(&name)) return false;
    skip_space();
    if (!read_member(object, name.view(), wanted)) return false;
    skip_space();
    if (consume('}')) return true;
    if (!consume(',')) return false;
    skip_space();
  }
}

bool SecretJsonReader::read_member(SecretJsonObject& object, std::string_view name,
                                   std::initializer_list<std::string_view> wanted) {
  if (std::ranges::find(wanted, name) == wanted.end()) return skip_value(1);
  SecretJsonValue value;
  if (peek() == '{' || peek() == '[') {
    if (!skip_value(1)) return false;
    value = JsonStructure{};
  } else if (!read_scalar(&value)) {
    return false;
  }
  object.set(name, std::move(value));
  return true;
}

// Checks one value with `depth` structures open around it, keeping nothing.
// `closers` holds the closing bracket of each structure opened here, so depth
// costs no stack.
bool SecretJsonReader::skip_value(std::size_t depth) {
  std::string closers;
  bool want_value = true;
  for (;;) {
    skip_space();
    if (!want_value) {
      if (closers.empty()) return true;
      if (consume(closers.back())) {
        closers.pop_back();
        continue;
      }
      if (!consume(',')) return false;
      if (closers.back() == '}' && !read_name_and_colon(nullptr)) return false;
      want_value = true;
    } else if (peek() == '{' || peek() == '[') {
      if (depth + closers.size() >= kMaxJsonDepth) return fail_too_deep();
      closers.push_back(text_[pos_++] == '{' ? '}' : ']');
      skip_space();
      if (consume(closers.back())) {
        closers.pop_back();
        want_value = false;
      } else if (closers.back() == '}' && !read_name_and_colon(nullptr)) {
        return false;
      }
    } else {
      if (!read_scalar(nullptr)) return false;
      want_value = false;
    }
  }
}

bool SecretJsonReader::read_name_and_colon(SecretString* name) {
  skip_space();
  if (peek() != '"' || !read_string(name)) return false;
  skip_space();
  return consume(':');
}

bool SecretJsonReader::read_scalar(SecretJsonValue* out) {
  switch (peek()) {
    case '"': {
      if (out == nullptr) return read_string(nullptr);
      SecretString text;
      if (!read_string(&text)) return false;
      *out = std::move(text);
      return true;
    }
    case 't':
      if (out != nullptr) *out = true;
      return read_literal("true");
    case 'f':
      if (out != nullptr) *out = false;
      return read_literal("false");
    case 'n':
      if (out != nullptr) *out = nullptr;
      return read_literal("null");
    default:
      return read_number(out);
  }
}

bool SecretJsonReader::read_literal(std::string_view word) noexcept {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool SecretJsonReader::read_number(SecretJsonValue* out) {
  const std::size_t start = pos_;
  const bool negative = consume('-');
  if (!consume('0') && !skip_digits()) return false;
  bool whole = true;
  if (consume('.')) {
    whole = false;
    if (!skip_digits()) return false;
  }
  if (consume('e') || consume('E')) {
    whole = false;
    if (!consume('+')) consume('-');
    if (!skip_digits()) return false;
  }
  return number_value(text_.substr(start, pos_ - start), negative, whole, out);
}

bool SecretJsonReader::skip_digits() noexcept {
  const std::size_t start = pos_;
  while (is_digit(peek())) ++pos_;
  return pos_ > start;
}

// At the opening quote. The decoded text is never longer than the raw one, so
// reserving that much up front means `out` never moves and leaves no copy.
bool SecretJsonReader::read_string(SecretString* out) {
  ++pos_;
  std::string* text = out != nullptr ? &out->mutable_value() : nullptr;
  if (text != nullptr) text->reserve(raw_string_length());
  while (!at_end()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!read_escape(text)) return false;
    } else if (c >= 0x80) {
      if (!read_non_ascii(text)) return false;
    } else {
      if (text != nullptr) text->push_back(static_cast<char>(c));
      ++pos_;
    }
  }
  return false;
}

// Bytes from the current position up to the closing quote (or the end).
std::size_t SecretJsonReader::raw_string_length() const noexcept {
  std::size_t at = pos_;
  while (at < text_.size() && text_[at] != '"') at += text_[at] == '\\' ? 2 : 1;
  return std::min(at, text_.size()) - pos_;
}

bool SecretJsonReader::read_escape(std::string* out) {
  if (text_.size() - pos_ < 2) return false;
  const char letter = text_[pos_ + 1];
  pos_ += 2;
  if (letter == 'u') return read_unicode_escape(out);
  const char plain = unescaped(letter);
  if (plain == '\0') return false;
  if (out != nullptr) out->push_back(plain);
  return true;
}

// After "\u": a code point, or a high surrogate that a low one must follow.
bool SecretJsonReader::read_unicode_escape(std::string* out) {
  char32_t cp = 0;
  if (!read_hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    char32_t low = 0;
    if (!read_literal("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) append_utf8(*out, cp);
  return true;
}

bool SecretJsonReader::read_hex4(char32_t& value) noexcept {
  if (text_.size() - pos_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(text_[pos_++]);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<char32_t>(digit);
  }
  return true;
}

// Multi-byte sequences hold no ASCII byte, so a run of bytes of 0x80 and up
// is well-formed exactly when it is well-formed UTF-8 on its own.
bool SecretJsonReader::read_non_ascii(std::string* out) {
  std::size_t end = pos_;
  while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
  const std::string_view run = text_.substr(pos_, end - pos_);
  if (!is_valid_utf8(run)) return false;
  if (out != nullptr) out->append(run);
  pos_ = end;
  return true;
}

}  // namespace

std::expected<SecretJsonObject, SecretJsonFault> read_secret_json(
    std::string_view text, std::initializer_list<std::string_view> wanted) {
  return SecretJsonReader(text).read(wanted);
}

}  // namespace halvane
