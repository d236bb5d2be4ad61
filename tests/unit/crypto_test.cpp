/*
 * Checks hashing, P-256 keys and random bytes against known answers and against each other. The
 * results have two layers: the outer one tells whether the operation could be carried out and the
 * inner value is the answer, so the tests assert the first before they read the second. Scalars
 * are 32 bytes and points 65: the byte 04, then x and y.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/hex.hpp"
#include "support/wine.hpp"

namespace halvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::from_hex;

TEST(CryptoTest, Sha256KnownAnswers) {
  struct Case {
    std::string_view input;
    std::string_view digest_hex;
  };
  // The third input has 56 bytes. Padding adds at least one byte and an 8-byte length, 65 in all,
  // so it no longer fits one 64-byte block and a second is hashed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto digest = sha256(as_bytes(c.input));
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(Bytes(digest->begin(), digest->end()), from_hex(c.digest_hex));
  }
}

TEST(CryptoTest, PublicPointOfEdgeScalars) {
  if (test::running_under_wine()) GTEST_SKIP() << test::kWineCngLacksScalarPoint;
  const std::string g =
      "04"
      "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
      "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
  struct Case {
    const char* label;
    std::string scalar_hex;
    std::optional<std::string> point_hex;  // nullopt: the point at infinity
  };
  // Zero and the group order n both lead to the point at infinity, which has no x and y to write
  // down; one gives the generator G itself.
  const Case cases[] = {
      {"zero", std::string(64, '0'), std::nullopt},
      {"one", std::string(63, '0') + "1", g},
      {"the group order", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes scalar = from_hex(c.scalar_hex);
    // The span takes 32 bytes on trust, so the hex text of a case must have 64 digits.
    const auto point = p256_public_point(std::span<const std::uint8_t, 32>(scalar.data(), 32));
    ASSERT_TRUE(point.has_value()) << point.error();
    // Infinity is an empty answer inside a successful result, not an error.
    ASSERT_EQ(point->has_value(), c.point_hex.has_value());
    if (c.point_hex) {
      EXPECT_EQ(Bytes((*point)->begin(), (*point)->end()), from_hex(*c.point_hex));
    }
  }
}

using Scalar = std::span<const std::uint8_t, kP256ScalarSize>;

TEST(CryptoTest, GeneratedKeyPairsBelongTogetherAndDiffer) {
  const auto a = generate_p256_key_pair();
  const auto b = generate_p256_key_pair();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // Asserted before the spans below are made, since they read 32 bytes from this scalar whatever
  // its size.
  ASSERT_EQ(a->scalar.size(), kP256ScalarSize);
  EXPECT_EQ(a->point[0], 0x04);
  const auto own = p256_pair_matches(Scalar(a->scalar.data(), 32), a->point);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_TRUE(*own);
  EXPECT_NE(a->scalar, b->scalar);
  // One pair's scalar with the other pair's point gives a successful false.
  const auto crossed = p256_pair_matches(Scalar(a->scalar.data(), 32), b->point);
  ASSERT_TRUE(crossed.has_value()) << crossed.error();
  EXPECT_FALSE(*crossed);
}

TEST(CryptoTest, PairMatchesOnlyTheScalarsOwnPoint) {
  const std::string g_x = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
  const std::string g =
      "04" + g_x + "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
  // The negative of a point has the same x and the other y, so a comparison of x alone would take
  // it for G.
  const std::string minus_g =
      "04" + g_x + "B01CBD1C01E58065711814B583F061E9D431CCA994CEA1313449BF97C840AE0A";
  // The P-256 key of RFC 6979, appendix A.2.5.
  const std::string rfc_scalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
  const std::string rfc_point =
      "04"
      "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
      "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
  std::string off_curve = rfc_point;
  // The last digit goes from 9 to 8, which moves y by one. For a given x only y and its negative
  // lie on the curve, so this point is off it.
  off_curve.back() = '8';
  const std::string one = std::string(63, '0') + "1";
  // One less than the group order, the largest valid scalar; multiplying G by it gives -G.
  const std::string minus_one = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550";
  struct Case {
    const char* label;
    std::string scalar_hex;
    std::string point_hex;
    bool matches;
  };
  const Case cases[] = {
      {"a known key", rfc_scalar, rfc_point, true},
      {"one and G", one, g, true},
      {"n - 1 and -G", minus_one, minus_g, true},
      {"one and -G, the same x", one, minus_g, false},
      {"a known scalar and G", rfc_scalar, g, false},
      {"a point off the curve", rfc_scalar, off_curve, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes scalar = from_hex(c.scalar_hex);
    const Bytes point = from_hex(c.point_hex);
    const auto matches = p256_pair_matches(Scalar(scalar.data(), 32),
                                           std::span<const std::uint8_t, 65>(point.data(), 65));
    ASSERT_TRUE(matches.has_value()) << matches.error();
    EXPECT_EQ(*matches, c.matches);
  }
}

TEST(CryptoTest, RandomBytesAreFresh) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
  // Catches a call that reports success but leaves the buffer as it was.
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace halvane
