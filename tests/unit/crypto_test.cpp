#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/hex.hpp"

namespace halvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::from_hex;

TEST(CryptoTest, Sha256KnownAnswers) {
  struct Case {
    std::string_view input;
    std::string_view digest_hex;
  };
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
  const std::string g =
      "04"
      "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
      "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
  struct Case {
    const char* label;
    std::string scalar_hex;
    std::optional<std::string> point_hex;  // nullopt: the point at infinity
  };
  const Case cases[] = {
      {"zero", std::string(64, '0'), std::nullopt},
      {"one", std::string(63, '0') + "1", g},
      {"the group order", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes scalar = from_hex(c.scalar_hex);
    const auto point = p256_public_point(std::span<const std::uint8_t, 32>(scalar.data(), 32));
    ASSERT_TRUE(point.has_value()) << point.error();
    ASSERT_EQ(point->has_value(), c.point_hex.has_value());
    if (c.point_hex) {
      EXPECT_EQ(Bytes((*point)->begin(), (*point)->end()), from_hex(*c.point_hex));
    }
  }
}

TEST(CryptoTest, RandomBytesAreFresh) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace halvane
