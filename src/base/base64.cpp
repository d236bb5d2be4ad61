/*
 * Converts between bytes and base64 text through one encoder and one decoder, each told which
 * alphabet to use. The public functions choose the alphabet and settle the padding: the standard
 * pair writes and requires it, the URL pair has none. The shared decoder does not accept "=", so
 * the standard one strips it first. Bad text gives nullopt, never a partial result.
 */
#include "base/base64.hpp"

#include <array>

#include "platform/secret_string.hpp"

namespace halvane {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One byte left gives two characters, two bytes give three. The unused low bits of the last
  // character stay zero, which the decoder insists on.
  std::uint32_t n = std::uint32_t{in[i]} << 16;
  if (rest == 2) n |= std::uint32_t{in[i + 1]} << 8;
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Indexed as unsigned char, since a plain char above 127 may be negative.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

// What was decoded before the text turned out bad may be a key's bytes: it is
// wiped before it is dropped.
std::nullopt_t dropped(std::vector<std::uint8_t>& partial) {
  wipe_bytes(partial.data(), partial.size());
  return std::nullopt;
}

// Decodes unpadded text; a length of 1 mod 4 or non-zero leftover bits fail.
std::optional<std::vector<std::uint8_t>> decode(std::string_view in,
                                                const std::array<std::int8_t, 256>& table) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Reserved in full so that no growth leaves a copy behind.
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return dropped(out);
    // Older bits simply shift out at the top; only the lowest `bits` bits are still unwritten,
    // fewer than 8 after each character.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "QQ" gives the byte 0x41 and leaves four zero bits; "QR" leaves 0001 and is refused, so the
  // same bytes have no second spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return dropped(out);
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrl, false);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static const auto table = reverse_table(kStandard);
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are taken off. In "A===" one stays behind, and decode refuses it as outside
  // the alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), table);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  static const auto table = reverse_table(kUrl);
  return decode(text, table);
}

}  // namespace halvane
