/*
 * Checks key generation, PKCS#8 reading and writing, and the public JWK text against one another
 * and against the openssl command line. Keys come from the generator, from openssl, or from
 * document(), which writes a chosen scalar and point. read_device_key() then takes the bytes, and
 * the result is compared by its JWK text and by the document it writes back. jwk_for() rebuilds
 * the expected JWK from a raw point, so that the expected text does not come from the key under
 * test.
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

using test::from_hex;

// The P-256 generator G and the group order n.
const std::string kGx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
const std::string kGy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
const std::string kOrder = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The point must hold all 65 bytes: byte 0 is the 04 marker, bytes 1 to 32 are x and bytes 33 to
// 64 are y. A shorter one breaks the precondition of subspan().
std::string jwk_for(const Bytes& point) {
  const std::span<const std::uint8_t> p(point);
  return R"({"kty":"EC","crv":"P-256","x":")" + base64url_encode(p.subspan(1, 32)) + R"(","y":")" +
         base64url_encode(p.subspan(33, 32)) + R"("})";
}

// -G: G's x with p - y.
const std::string kMinusGy = "B01CBD1C01E58065711814B583F061E9D431CCA994CEA1313449BF97C840AE0A";
// Constants of one file are initialized in the order they are written, so these must stay below
// the coordinates they join.
const std::string kG = "04" + kGx + kGy;
const std::string kMinusG = "04" + kGx + kMinusGy;
const std::string kOne = std::string(63, '0') + "1";

// A document in our written form for any scalar and point.
Bytes document(const std::string& scalar_hex, const std::string& point_hex = kG) {
  const Bytes scalar = from_hex(scalar_hex);
  const Bytes point = from_hex(point_hex);
  const auto der = write_p256_pkcs8(std::span<const std::uint8_t, 32>(scalar.data(), 32),
                                    std::span<const std::uint8_t, 65>(point.data(), 65));
  // A writer failure turns into an empty vector, which the refusal test looks for before it trusts
  // a refusal.
  return der ? der->bytes() : Bytes{};
}

TEST(DeviceKeyTest, GeneratedKeyIsPkcs8ThatReadsBackToTheSameKey) {
  const auto key = generate_device_key();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ((*key)->pkcs8().size(), 138u);
  // A coordinate of 32 bytes is 256 bits, which takes 43 base64url characters of 6 bits each,
  // without padding.
  const std::regex jwk_form(
      R"(\{"kty":"EC","crv":"P-256","x":"[A-Za-z0-9_-]{43}","y":"[A-Za-z0-9_-]{43}"\})");
  EXPECT_TRUE(std::regex_match((*key)->public_jwk_json(), jwk_form)) << (*key)->public_jwk_json();

  const auto again = read_device_key((*key)->pkcs8().bytes());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->public_jwk_json(), (*key)->public_jwk_json());
  EXPECT_EQ((*again)->pkcs8(), (*key)->pkcs8());

  // A second key must differ, or a generator that gave the same key each time would pass the
  // checks above.
  const auto other = generate_device_key();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->public_jwk_json(), (*key)->public_jwk_json());
}

TEST(DeviceKeyTest, OpensslReadsOurDocumentAsTheSameKey) {
  const test::OpensslTool openssl;
  const auto key = generate_device_key();
  ASSERT_TRUE(key.has_value()) << key.error();
  // -check makes openssl confirm that the public point belongs to the scalar.
  EXPECT_TRUE(openssl.run("pkey -inform DER -check -noout", (*key)->pkcs8().bytes()));
  const Bytes point = openssl.public_point((*key)->pkcs8().bytes());
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(jwk_for(point), (*key)->public_jwk_json());
}

TEST(DeviceKeyTest, KeyMadeByOpensslReadsAndIsWrittenBackByteForByte) {
  const test::OpensslTool openssl;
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
  // Known answers: scalar 1 is G itself, and n - 1 is -G.
  std::string minus_one_hex = kOrder;
  // The order ends in the digit 1, so turning that digit into 0 gives n - 1 with no big-number
  // arithmetic.
  minus_one_hex.back() = '0';
  struct Case {
    const char* label;
    std::string scalar_hex;
    std::string point_hex;
  };
  const Case cases[] = {{"one", kOne, kG}, {"n - 1", minus_one_hex, kMinusG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes der = document(c.scalar_hex, c.point_hex);
    const auto key = read_device_key(der);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ((*key)->public_jwk_json(), jwk_for(from_hex(c.point_hex)));
    EXPECT_EQ((*key)->pkcs8().bytes(), der);
  }
}

TEST(DeviceKeyTest, KeyWithoutItsPublicPointReadsAndIsWrittenWithIt) {
  const test::OpensslTool openssl;
  // The middle command drops the public point and the last one wraps what is left in PKCS#8 again,
  // so the reader has just the scalar to work the point out from.
  const Bytes bare = openssl.output(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
      " | openssl ec -no_public -outform DER | openssl pkcs8 -topk8 -nocrypt -inform DER"
      " -outform DER");
  ASSERT_FALSE(bare.empty()) << "the fixture was not made";
  // With the point still inside, the test would pass without the reader ever having to derive it.
  ASSERT_LT(bare.size(), 138u) << "the document still carries its point";
  const auto key = read_device_key(bare);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ((*key)->pkcs8().size(), 138u);
  EXPECT_EQ((*key)->public_jwk_json(), jwk_for(openssl.public_point(bare)));
  EXPECT_TRUE(openssl.run("pkey -inform DER -check -noout", (*key)->pkcs8().bytes()));
}

TEST(DeviceKeyTest, ReadRefusesAnythingButAP256Pkcs8Key) {
  const test::OpensslTool openssl;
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
  // The last five rows come from document(), whose writer takes scalars and points that make no
  // valid key, so it is the reader that has to refuse them. The last of them uses G's x as its y
  // too.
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
         // The key in front is still whole; just the length of the input shows that a byte is left
         // over.
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"scalar 0", document(std::string(64, '0'))},
      {"scalar n", document(kOrder)},
      {"scalar above n", document(std::string(64, 'F'))},
      {"the public point of another key", document(kOne, kMinusG)},
      {"a public point off the curve", document(kOne, "04" + kGx + kGx)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty input is refused too, so a fixture that failed to be made would let its row pass
    // for the wrong reason.
    if (std::string_view(c.label) != "empty") {
      ASSERT_FALSE(c.bytes.empty()) << "the fixture was not made";
    }
    const auto key = read_device_key(c.bytes);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), kKeyNotReadable);
  }
}

}  // namespace
}  // namespace halvane
