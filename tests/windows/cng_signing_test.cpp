// ES256 over CNG: the public point of a known key, and signatures that a
// verifier of their own (CNG's, from the public point alone) accepts. The
// public point of a scalar alone needs Windows' own CNG: Wine's refuses a
// private key without its point.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "device/pkcs8_writer.hpp"
#include "platform/crypto.hpp"
#include "support/wine.hpp"

namespace halvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "C9AF" gives the bytes 201 and 175. An odd last digit would be
// dropped without a word.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The P-256 key of RFC 6979, appendix A.2.5.
const Bytes kScalar = from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
// An uncompressed point: the byte 04, then X and Y of 32 bytes each, 65 in all.
const Bytes kPoint = from_hex(
    "04"
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");

// Verifies with CNG directly, given only the public point in its 65-byte form. A false answer can
// also mean that a CNG call or the digest failed, so a test that expects false needs a matching
// check that gives true.
bool verifies(const Bytes& point, std::span<const std::uint8_t> message,
              const Es256Signature& signature) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // CNG reports an NTSTATUS, where negative values are failures; hence the comparisons with 0 here
  // and below.
  if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
    return false;
  }
  // CNG's public key blob is a header directly followed by X and Y, 32 bytes each, and the
  // header's 32 is the length of one coordinate.
  Bytes blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  // Skips the leading 04, which the blob has no place for.
  std::memcpy(blob.data() + sizeof header, point.data() + 1, 64);
  BCRYPT_KEY_HANDLE key = nullptr;
  bool ok = false;
  if (::BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                            static_cast<ULONG>(blob.size()), 0) >= 0) {
    const auto digest = sha256(message);
    // CNG verifies a digest rather than the message, so the message is hashed first. The signature
    // goes in as it is, r and s of 32 bytes each, without a DER wrapping. The casts are there
    // because the parameters are not const, though CNG only reads them.
    ok = digest && ::BCryptVerifySignature(key, nullptr, const_cast<PUCHAR>(digest->data()), 32,
                                           const_cast<PUCHAR>(signature.data()), 64, 0) >= 0;
    ::BCryptDestroyKey(key);
  }
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

TEST(CngSigningTest, PublicPointOfAKnownKey) {
  if (test::running_under_wine()) GTEST_SKIP() << test::kWineCngLacksScalarPoint;
  const auto point = p256_public_point(std::span<const std::uint8_t, 32>(kScalar.data(), 32));
  ASSERT_TRUE(point.has_value()) << point.error();
  ASSERT_TRUE(point->has_value());
  EXPECT_EQ(Bytes((*point)->begin(), (*point)->end()), kPoint);
}

// Takes the known key through the written document twice: once read back field by field, and once
// loaded as a signing key whose signatures must verify against the known point.
TEST(CngSigningTest, SignsWithTheKeyOfOurPkcs8Form) {
  const auto der = write_p256_pkcs8(std::span<const std::uint8_t, 32>(kScalar.data(), 32),
                                    std::span<const std::uint8_t, 65>(kPoint.data(), 65));
  ASSERT_TRUE(der.has_value()) << der.error();
  const auto read = read_p256_pkcs8(der->bytes());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->scalar.bytes(), kScalar);
  ASSERT_TRUE(read->public_point.has_value());
  EXPECT_EQ(Bytes(read->public_point->begin(), read->public_point->end()), kPoint);
  auto key = P256SigningKey::from_pkcs8(der->bytes());
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string_view text = "eyJhbGciOiJFUzI1NiJ9.eyJodG0iOiJQT1NUIn0";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  const auto first = key->sign(message);
  const auto second = key->sign(message);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // ECDSA with a random nonce gives a different signature each time, even for the same key and
  // message. A signer that derived its nonce from the message would fail here, although its
  // signatures would verify.
  EXPECT_NE(*first, *second) << "each signature takes a fresh nonce";
  EXPECT_TRUE(verifies(kPoint, message, *first));
  EXPECT_TRUE(verifies(kPoint, message, *second));
  const std::string_view other = "eyJhbGciOiJFUzI1NiJ9.eyJodG0iOiJHRVQifQ";
  // The same signature and point passed above, so it is the changed message that makes this one
  // fail.
  EXPECT_FALSE(verifies(kPoint,
                        std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(other.data()), other.size()),
                        *first));
}

// Nothing here is known beforehand: the signature is made from the generated scalar and checked
// against the generated point, so the two halves must belong together.
TEST(CngSigningTest, AGeneratedKeySignsForItsOwnPoint) {
  const auto pair = generate_p256_key_pair();
  ASSERT_TRUE(pair.has_value()) << pair.error();
  const auto der =
      write_p256_pkcs8(std::span<const std::uint8_t, 32>(pair->scalar.data(), 32), pair->point);
  ASSERT_TRUE(der.has_value()) << der.error();
  auto key = P256SigningKey::from_pkcs8(der->bytes());
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string_view text = "eyJhbGciOiJFUzI1NiJ9.eyJodG0iOiJQT1NUIn0";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  const auto signature = key->sign(message);
  ASSERT_TRUE(signature.has_value()) << signature.error();
  EXPECT_TRUE(verifies(Bytes(pair->point.begin(), pair->point.end()), message, *signature));
}

// The document is well formed but pairs the known scalar with the point of a fresh key.
TEST(CngSigningTest, RefusesADocumentWhosePointIsAnotherKeys) {
  const auto other = generate_p256_key_pair();
  ASSERT_TRUE(other.has_value()) << other.error();
  const auto der =
      write_p256_pkcs8(std::span<const std::uint8_t, 32>(kScalar.data(), 32), other->point);
  // The writer does not compare the two halves, so the mismatch gets as far as loading.
  ASSERT_TRUE(der.has_value()) << der.error();
  // Loading has to refuse the pair; otherwise the key would make signatures that fail against the
  // point its own document states.
  const auto key = P256SigningKey::from_pkcs8(der->bytes());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "the EC private key does not match its public key");
}

}  // namespace
}  // namespace halvane
