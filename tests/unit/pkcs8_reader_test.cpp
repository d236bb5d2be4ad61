// Our own DER reading of a PKCS#8 P-256 key, held to the crypto layer's
// reading (OpenSSL's on Linux) case by case: both take the same documents
// and give the same scalar, and ours gives the public point the document
// carries.
#include "platform/pkcs8_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "device/pkcs8_writer.hpp"
#include "platform/crypto.hpp"
#include "support/hex.hpp"

namespace halvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::from_hex;

// The P-256 key of RFC 6979, appendix A.2.5.
const Bytes kPoint = from_hex(
    "04"
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");

// That key in our written form.
Bytes our_form() {
  const Bytes scalar = from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const auto der = write_p256_pkcs8(std::span<const std::uint8_t, 32>(scalar.data(), 32),
                                    std::span<const std::uint8_t, 65>(kPoint.data(), 65));
  EXPECT_TRUE(der.has_value());
  return der ? der->bytes() : Bytes{};
}

TEST(Pkcs8ReaderTest, AgreesWithTheCryptoLayer) {
  const Bytes good = our_form();
  ASSERT_EQ(good.size(), 138U);
  struct Case {
    const char* label;
    Bytes der;
    bool accepted;
    bool has_point = false;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes other_curve = good;
  other_curve[26] = 0x08;  // the curve OID's last byte: not prime256v1
  Bytes not_ec = good;
  not_ec[15] = 0x03;  // id-ecPublicKey becomes another algorithm
  Bytes long_length = good;
  long_length[2] = 0x88;  // the outer length runs one byte past the end
  // The same key without its optional public point: shorter lengths all the
  // way down, the version and algorithm as they were, then the scalar.
  Bytes without_point;
  // Sized up front: g++ 12 at -O3 misreads the bounds of a growing copy.
  without_point.reserve(67);
  without_point.insert(without_point.end(), {0x30, 0x41});
  without_point.insert(without_point.end(), good.begin() + 3, good.begin() + 27);
  without_point.insert(without_point.end(), {0x04, 0x27, 0x30, 0x25});
  without_point.insert(without_point.end(), good.begin() + 31, good.begin() + 68);
  const Case cases[] = {
      {"our 138-byte form", good, true, true},
      {"without the public point", without_point, true},
      {"a byte after the document", trailing, false},
      {"another curve", other_curve, false},
      {"another algorithm", not_ec, false},
      {"a length past the end", long_length, false},
      {"truncated", Bytes(good.begin(), good.end() - 1), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ours = read_pkcs8_p256_key(c.der);
    const auto layer = read_p256_pkcs8(c.der);
    EXPECT_EQ(ours.has_value(), c.accepted) << (ours ? "" : ours.error());
    EXPECT_EQ(layer.has_value(), c.accepted);
    if (ours && layer) {
      EXPECT_EQ(ours->scalar, layer->scalar);
      EXPECT_EQ(ours->scalar.bytes(), Bytes(good.begin() + 36, good.begin() + 68));
      ASSERT_EQ(ours->public_point.has_value(), c.has_point);
      if (c.has_point) {
        EXPECT_EQ(Bytes(ours->public_point->begin(), ours->public_point->end()), kPoint);
        ASSERT_TRUE(layer->public_point.has_value());
        EXPECT_EQ(*layer->public_point, *ours->public_point);
      }
    }
  }
}

}  // namespace
}  // namespace halvane
