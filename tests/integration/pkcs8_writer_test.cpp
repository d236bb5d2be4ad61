#include "device/pkcs8_writer.hpp"

#include <gtest/gtest.h>

#include "support/openssl_tool.hpp"

namespace halvane {
namespace {

// OpenSSL writes P-256 keys in the same PKCS#8 v1 form, so its bytes are the
// expected output for the scalar and point it holds.
TEST(Pkcs8WriterTest, WritesTheBytesOpensslWrites) {
  const test::OpensslTool openssl;
  const auto der = openssl.pkcs8_der("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_EQ(der.size(), kP256Pkcs8Size);
  const auto key = read_p256_pkcs8(der);
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::span<const std::uint8_t, 32> k(key->scalar.data(), 32);
  const auto point = p256_public_point(k);
  ASSERT_TRUE(point.has_value() && point->has_value());
  const auto written = write_p256_pkcs8(k, **point);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->bytes(), der);
}

TEST(Pkcs8WriterTest, RefusesAPointNotInUncompressedForm) {
  const std::array<std::uint8_t, 32> scalar{1};
  P256Point compressed{};
  compressed[0] = 0x02;
  const auto written = write_p256_pkcs8(scalar, compressed);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "PKCS#8 writer: the public point is not uncompressed");
}

}  // namespace
}  // namespace halvane
