/*
 * Walks a DER private key from the outside in and copies out its P-256 scalar and, when there is
 * one, its uncompressed public point. A Der cursor hands out one element's contents and steps past
 * it, and nested elements are read by opening another cursor on those contents. The cursors only
 * view the caller's bytes; the scalar and the point are copied. Bytes left over after the expected
 * elements end the reading with a reason, except inside the optional public key, which is then
 * just left out.
 */
#include "platform/pkcs8_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace halvane {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kContext0 = 0xA0;
constexpr std::uint8_t kContext1 = 0xA1;

// 1.2.840.10045.2.1 and 1.2.840.10045.3.1.7.
constexpr std::array<std::uint8_t, 7> kEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kPrime256v1 = {0x2A, 0x86, 0x48, 0xCE,
                                                     0x3D, 0x03, 0x01, 0x07};

// A cursor over DER: each element is read whole (tag, definite minimal
// length, contents) or not at all.
class Der {
 public:
  explicit Der(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  [[nodiscard]] bool empty() const { return rest_.empty(); }
  [[nodiscard]] std::optional<std::uint8_t> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_.front();
  }

  // The contents of the next element when its tag is `tag`.
  std::optional<std::span<const std::uint8_t>> take(std::uint8_t tag) {
    // rest_ moves only once the whole element has been checked, so a failed take leaves the cursor
    // where it was.
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t length = rest_[1];
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow. 0x82 0x01 0x00 gives count
    // 2, length 256 and header 4.
    if (length >= 0x80) {
      const std::size_t count = length & 0x7F;
      // Indefinite lengths are BER, and four length bytes cover any key.
      if (count == 0 || count > 4 || rest_.size() < 2 + count || rest_[2] == 0) {
        return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
      // 0x81 0x7F is refused because 127 fits the short form; 0x81 0x80 passes.
      if (length < 0x80) return std::nullopt;  // not the minimal form
      header += count;
    }
    // The header is known to be present, so the subtraction cannot wrap, whereas header + length
    // could where size_t has 32 bits.
    if (rest_.size() - header < length) return std::nullopt;
    auto contents = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return contents;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Spans of different lengths are unequal, so an identifier that merely starts with the expected
// bytes does not match.
bool equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// A small non-negative INTEGER in minimal encoding.
std::optional<unsigned> small_integer(std::span<const std::uint8_t> contents) {
  // A single byte above 0x7F would be a negative INTEGER, so exactly 0 to 127 pass and empty
  // contents do not.
  if (contents.size() != 1 || contents[0] > 0x7F) return std::nullopt;
  return contents[0];
}

std::unexpected<std::string> refused(std::string_view why) {
  return std::unexpected(std::string(why));
}

// The uncompressed point of an ECPrivateKey's [1] publicKey, a BIT STRING
// with no unused bits; any other form gives nothing.
std::optional<P256Point> uncompressed_point(std::span<const std::uint8_t> public_key) {
  Der element(public_key);
  const auto bits = element.take(kBitString);
  // The first content byte counts unused bits and the second is the point's form byte. The size is
  // tested before either is indexed. The copy below drops the first and keeps the 0x04.
  if (!bits || !element.empty() || bits->size() != 1 + kP256PointSize || (*bits)[0] != 0 ||
      (*bits)[1] != 0x04) {
    return std::nullopt;
  }
  P256Point point{};
  std::ranges::copy(bits->subspan(1), point.begin());
  return point;
}

}  // namespace

std::expected<P256Pkcs8Key, std::string> read_pkcs8_p256_key(std::span<const std::uint8_t> der) {
  constexpr std::string_view kNotPkcs8 = "not a PKCS#8 document";
  Der outer(der);
  auto info_contents = outer.take(kSequence);
  if (!info_contents) return refused(kNotPkcs8);
  if (!outer.empty()) return refused("bytes follow the PKCS#8 document");

  Der info(*info_contents);
  auto version = info.take(kInteger);
  if (!version) return refused(kNotPkcs8);
  if (auto v = small_integer(*version); !v || *v > 1) return refused(kNotPkcs8);
  auto algorithm_contents = info.take(kSequence);
  if (!algorithm_contents) return refused(kNotPkcs8);
  Der algorithm(*algorithm_contents);
  auto oid = algorithm.take(kObjectId);
  if (!oid) return refused(kNotPkcs8);
  if (!equals(*oid, kEcPublicKey)) return refused("not an elliptic-curve key");
  auto curve = algorithm.take(kObjectId);
  // A missing curve, or parameters spelled out in place of a named curve, gets this reason too.
  if (!curve || !equals(*curve, kPrime256v1) || !algorithm.empty()) {
    return refused("not a P-256 key");
  }
  auto key_octets = info.take(kOctetString);
  if (!key_octets) return refused(kNotPkcs8);
  // Attributes [0] and, in version 1, the public key [1] may follow.
  if (info.peek_tag() == kContext0 && !info.take(kContext0)) return refused(kNotPkcs8);
  if (info.peek_tag() == kContext1 && !info.take(kContext1)) return refused(kNotPkcs8);
  // The two optional elements are stepped over unread and only in this order: a [0] after a [1]
  // stays behind and is refused here.
  if (!info.empty()) return refused(kNotPkcs8);

  constexpr std::string_view kMalformed = "the EC private key is malformed";
  Der key_outer(*key_octets);
  auto key_contents = key_outer.take(kSequence);
  if (!key_contents || !key_outer.empty()) return refused(kMalformed);
  Der key(*key_contents);
  auto key_version = key.take(kInteger);
  if (!key_version || small_integer(*key_version) != 1U) return refused(kMalformed);
  auto scalar = key.take(kOctetString);
  if (!scalar || scalar->empty()) return refused(kMalformed);
  // Peeking tells an absent field, which is fine, from one that is there but does not parse, which
  // is refused.
  if (key.peek_tag() == kContext0) {
    // Parameters, when present, must name the same curve.
    auto parameters = key.take(kContext0);
    if (!parameters) return refused(kMalformed);
    Der named(*parameters);
    auto named_curve = named.take(kObjectId);
    if (!named_curve || !named.empty()) return refused(kMalformed);
    if (!equals(*named_curve, kPrime256v1)) return refused("not a P-256 key");
  }
  std::optional<P256Point> public_point;
  if (key.peek_tag() == kContext1) {
    auto public_key = key.take(kContext1);
    if (!public_key) return refused(kMalformed);
    public_point = uncompressed_point(*public_key);
  }
  if (!key.empty()) return refused(kMalformed);

  // Length is judged without leading zeros: 33 bytes starting with 0x00 can pass, 33 starting with
  // 0x01 cannot.
  auto digits = *scalar;
  while (!digits.empty() && digits.front() == 0) digits = digits.subspan(1);
  if (digits.size() > 32) return refused("the EC private key's scalar is too long");
  // The buffer starts zeroed and the digits are right-aligned, so 30 digits land at offset 2 and
  // the big-endian value is kept.
  P256Pkcs8Key out{SecretBytes{std::vector<std::uint8_t>(32)}, public_point};
  std::ranges::copy(
      digits, out.scalar.mutable_bytes().begin() + static_cast<std::ptrdiff_t>(32 - digits.size()));
  return out;
}

}  // namespace halvane
