// parse_json and the UTF-8 helpers on any bytes: what parses writes back as
// the same value, is UTF-8 and stays within the depth limit; lossy decoding
// and escaping give UTF-8 without control characters.
#include <cstddef>
#include <cstdint>

#include "base/json_text.hpp"
#include "fuzz_support.hpp"

namespace {

using halvane::fuzz::as_text;

// Counts nested arrays and objects: a scalar is 0, [] is 1 and [[1]] is 2.
std::size_t depth_of(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

void check_parse(std::string_view text) {
  const auto value = halvane::parse_json(text);
  if (!value) return;
  FUZZ_CHECK(halvane::is_valid_utf8(text));
  FUZZ_CHECK(depth_of(*value) <= halvane::kMaxJsonDepth);
  // The second round is compared with this written text, not with the input, whose spacing and
  // escapes may differ.
  const std::string written = halvane::write_json(*value);
  const auto again = halvane::parse_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(halvane::write_json(*again) == written);
}

// Takes code points because U+0080 to U+009F are two bytes each in UTF-8; a test on single bytes
// would also hit parts of ordinary characters.
bool is_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

// Code points of text that is known to be UTF-8.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and continuation bytes are read without a bounds check, so
    // the caller must have checked the text as UTF-8 first.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C2 85 gives
    // 2, then 2 << 6 | 5 = 0x85, a control character.
    char32_t cp = n == 1 ? b : b & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void check_text_helpers(std::string_view bytes) {
  const std::string lossy = halvane::utf8_lossy(bytes);
  FUZZ_CHECK(halvane::is_valid_utf8(lossy));
  if (halvane::is_valid_utf8(bytes)) {
    FUZZ_CHECK(lossy == bytes);
    const std::string_view trimmed = halvane::trim_unicode_space(bytes);
    // The result must be a view into the input itself, not into other storage.
    FUZZ_CHECK(trimmed.data() >= bytes.data() &&
               trimmed.data() + trimmed.size() <= bytes.data() + bytes.size());
    FUZZ_CHECK(halvane::trim_unicode_space(trimmed) == trimmed);
    FUZZ_CHECK(halvane::is_valid_utf8(trimmed));
  }
  // Takes the raw bytes, valid or not, so the escaping itself has to yield UTF-8.
  const std::string escaped = halvane::escape_control_characters(bytes);
  FUZZ_CHECK(halvane::is_valid_utf8(escaped));
  for (const char32_t cp : code_points(escaped)) FUZZ_CHECK(!is_control(cp));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = as_text(data, size);
  check_parse(bytes);
  check_text_helpers(bytes);
  return 0;
}
