// Both base64 codecs on any bytes: encoding then decoding gives the bytes
// back, and text that decodes is the one canonical encoding of what it gave.
#include <cstddef>
#include <cstdint>

#include "base/base64.hpp"
#include "fuzz_support.hpp"

namespace {

using halvane::fuzz::as_text;

void check_bytes(std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> original(bytes.begin(), bytes.end());
  const std::string standard = halvane::base64_encode(bytes);
  const std::string url = halvane::base64url_encode(bytes);
  FUZZ_CHECK(standard.size() == (bytes.size() + 2) / 3 * 4);
  FUZZ_CHECK(url.size() == (bytes.size() * 4 + 2) / 3);
  FUZZ_CHECK(halvane::base64_decode(standard) == original);
  FUZZ_CHECK(halvane::base64url_decode(url) == original);
}

void check_text(std::string_view text) {
  if (const auto bytes = halvane::base64_decode(text)) {
    FUZZ_CHECK(halvane::base64_encode(*bytes) == text);
  }
  if (const auto bytes = halvane::base64url_decode(text)) {
    FUZZ_CHECK(halvane::base64url_encode(*bytes) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_bytes({data, size});
  check_text(as_text(data, size));
  return 0;
}
