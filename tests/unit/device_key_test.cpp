/*
 * Tests device keys in both directions: keys the program makes go back through its own reader and
 * through the openssl tool, and a key openssl makes is read and written back here. One helper
 * turns a raw public point into the JWK text a key should show, the other writes a document around
 * a chosen scalar. The last two tests use that second helper to reach both ends of the valid
 * scalar range and to step just outside it, where the reader must refuse with one fixed error.
 */
#include "device/device_key.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.hpp"
#include "device/pkcs8_writer.hpp"
#include "support/hex.hpp"
#include "support/openssl_tool.hpp"

namespace halvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::from_hex;

// The P-256 generator G and the group order n.
const std::string kGx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
const std::string kGy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
const std::string kOrder = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The point must be in uncompressed form, 65 bytes: 0x04, then x in bytes 1 to 32 and y in bytes
// 33 to 64. subspan checks no bounds, so a shorter point must not get here.
std::string jwk_for(const Bytes& point) {
  const std::span<const std::uint8_t> p(point);
  return R"({"kty":"EC","crv":"P-256","x":")" + base64url_encode(p.subspan(1, 32)) + R"(","y":")" +
         base64url_encode(p.subspan(33, 32)) + R"("})";
}

// A document in our written form for any scalar, with G as its public point
// so that only the scalar decides whether it reads.
Bytes document_with_scalar(const std::string& scalar_hex) {
  // The writer takes a span of fixed length, so the hex must be exactly 64 digits, leading zeros
  // included.
  const Bytes scalar = from_hex(scalar_hex);
  const Bytes g = from_hex("04" + kGx + kGy);
  const auto der = write_p256_pkcs8(std::span<const std::uint8_t, 32>(scalar.data(), 32),
                                    std::span<const std::uint8_t, 65>(g.data(), 65));
  // Empty when the writer gives no document; the refusal test looks for this so that a missing
  // fixture cannot pass.
  return der ? der->bytes() : Bytes{};
}

TEST(DeviceKeyTest, GeneratedKeyIsPkcs8ThatReadsBackToTheSameKey) {
  const auto key = generate_device_key();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ((*key)->pkcs8().size(), 138u);
  // 32 bytes are 256 bits, which at 6 bits a character round up to 43 characters without padding.
  const std::regex jwk_form(
      R"(\{"kty":"EC","crv":"P-256","x":"[A-Za-z0-9_-]{43}","y":"[A-Za-z0-9_-]{43}"\})");
  EXPECT_TRUE(std::regex_match((*key)->public_jwk_json(), jwk_form)) << (*key)->public_jwk_json();

  const auto again = read_device_key((*key)->pkcs8().bytes());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->public_jwk_json(), (*key)->public_jwk_json());
  EXPECT_EQ((*again)->pkcs8(), (*key)->pkcs8());

  // A generator that returned one fixed key would pass everything above, so a second key must
  // differ.
  const auto other = generate_device_key();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->public_jwk_json(), (*key)->public_jwk_json());
}

TEST(DeviceKeyTest, OpensslReadsOurDocumentAsTheSameKey) {
  const testing::OpensslTool openssl;
  const auto key = generate_device_key();
  ASSERT_TRUE(key.has_value()) << key.error();
  // -check makes openssl confirm that the public point belongs to the scalar.
  EXPECT_TRUE(openssl.run("pkey -inform DER -check -noout", (*key)->pkcs8().bytes()));
  const Bytes point = openssl.public_point((*key)->pkcs8().bytes());
  // jwk_for slices up to byte 64, so a point of another length must end the test here.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(jwk_for(point), (*key)->public_jwk_json());
}

TEST(DeviceKeyTest, KeyMadeByOpensslReadsAndIsWrittenBackByteForByte) {
  const testing::OpensslTool openssl;
  const Bytes der = openssl.pkcs8_der("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_EQ(der.size(), 138u);
  const auto key = read_device_key(der);
  ASSERT_TRUE(key.has_value()) << key.error();
  // OpenSSL writes the same PKCS#8 v1 form, so our document must match it
  // exactly.
  EXPECT_EQ((*key)->pkcs8().bytes(), der);
  EXPECT_EQ((*key)->public_jwk_json(), jwk_for(openssl.public_point(der)));
}

TEST(DeviceKeyTest, ScalarsAtTheEdgesOfTheGroup) {
  // Known answer: scalar 1 is G itself, and n - 1 is -G, which shares G's x.
  const auto one = read_device_key(document_with_scalar(std::string(63, '0') + "1"));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ((*one)->public_jwk_json(), jwk_for(from_hex("04" + kGx + kGy)));

  // n ends in the hex digit 1, so putting 0 there subtracts one with no borrow: ...2551 becomes
  // ...2550, the largest valid scalar.
  std::string minus_one_hex = kOrder;
  minus_one_hex.back() = '0';
  const auto minus_one = read_device_key(document_with_scalar(minus_one_hex));
  ASSERT_TRUE(minus_one.has_value()) << minus_one.error();
  const std::string g_x = base64url_encode(from_hex(kGx));
  EXPECT_NE((*minus_one)->public_jwk_json().find(R"("x":")" + g_x + '"'), std::string::npos);
}

TEST(DeviceKeyTest, ReadRefusesAnythingButAP256Pkcs8Key) {
  const testing::OpensslTool openssl;
  const auto ours = generate_device_key();
  ASSERT_TRUE(ours.has_value());
  const Bytes good = (*ours)->pkcs8().bytes();
  // The PEM armour of a key made just above; the label is split so no line of
  // this file looks like a committed private key.
  const std::string label = std::string("PRIVATE") + " KEY-----";
  const std::string pem =
      "-----BEGIN " + label + "\n" + base64_encode(good) + "\n-----END " + label + "\n";
  struct Case {
    const char* label;
    Bytes bytes;
  };
  // The cases go from sound keys of another kind or wrapping, through damaged bytes, to documents
  // whose scalar lies outside 1 to n - 1.
  const Case cases[] = {
      {"P-384", openssl.pkcs8_der("-algorithm EC -pkeyopt ec_paramgen_curve:P-384")},
      {"RSA", openssl.pkcs8_der("-algorithm RSA -pkeyopt rsa_keygen_bits:1024")},
      {"Ed25519", openssl.pkcs8_der("-algorithm ED25519")},
      {"SEC 1 form, not PKCS#8",
       openssl.output("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                      " | openssl ec -outform DER")},
      {"PEM text", Bytes(pem.begin(), pem.end())},
      {"empty", {}},
      {"not DER", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'}},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"scalar 0", document_with_scalar(std::string(64, '0'))},
      {"scalar n", document_with_scalar(kOrder)},
      {"scalar above n", document_with_scalar(std::string(64, 'F'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empty input is refused too, so a fixture that openssl or the writer failed to produce would
    // pass without testing what its label says. The one case meant to be empty is recognised by
    // its label text.
    if (std::string_view(c.label) != "empty") {
      ASSERT_FALSE(c.bytes.empty()) << "the fixture was not made";
    }
    const auto key = read_device_key(c.bytes);
    // ASSERT ends the test here because error() may not be called on a result that holds a key.
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), kKeyNotReadable);
  }
}

}  // namespace
}  // namespace halvane
