/*
 * Turns name and value pairs into one form body in two passes over the fields. The first measures
 * the encoded length and the second writes into a buffer reserved to that length, so both must
 * sort bytes into the same three cases.
 */
#include "base/form_encoding.hpp"

#include <string>

namespace halvane {
namespace {

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

std::size_t encoded_size(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (kept_as_is(c) || c == ' ') ? 1 : 3;
  return n;
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (kept_as_is(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

SecretString encode_form(std::initializer_list<FormField> fields) {
  // Reserved up front so the buffer never reallocates and leaves an unwiped
  // copy of a secret behind.
  std::size_t total = 0;
  // The 2 covers "=" and "&"; the first field has no "&", so one byte stays spare. Name "a" with
  // value "b c" counts 1 + 3 + 2 = 6, and "a=b+c" fills 5.
  for (const auto& f : fields) total += encoded_size(f.name) + encoded_size(f.value) + 2;
  SecretString body;
  std::string& out = body.mutable_value();
  out.reserve(total);
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back('&');
    first = false;
    append_encoded(out, f.name);
    out.push_back('=');
    append_encoded(out, f.value);
  }
  return body;
}

}  // namespace halvane
