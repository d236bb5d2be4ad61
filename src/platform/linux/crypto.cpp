/*
 * Wraps OpenSSL for random bytes, SHA-256 and P-256 keys and signatures. read_p256_pkcs8() and
 * P256SigningKey::from_pkcs8() both take their key through decode_p256_pkcs8(), which admits only
 * a named P-256 key. Signing hashes the message, has OpenSSL sign the digest, and turns the DER
 * result into fixed-width r and s. Failures come back as text, and the helpers that word them also
 * empty the calling thread's OpenSSL error queue, so a later failure does not quote an old reason.
 */
#include "platform/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>

#include "platform/p256_scalar.hpp"

namespace halvane {
namespace {

// The free function is part of the type, so the deleter holds no state and an Owned pointer needs
// only the raw pointer to be built.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using EvpPkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BignumPtr = Owned<BIGNUM, BN_clear_free>;

// The most recent entry of this thread's error queue says what went wrong at
// the failing call; older entries may be leftovers from calls that succeeded.
std::string library_failure(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += buf;
    }
  }
  ERR_clear_error();
  return text;
}

// For refusals decided here rather than by OpenSSL: whatever the queue holds does not explain
// them, so it is dropped instead of quoted.
std::string refusal(std::string_view what) {
  ERR_clear_error();
  return std::string(what);
}

std::expected<EvpPkeyPtr, std::string> decode_p256_pkcs8(std::span<const std::uint8_t> der) {
  // The size is cast to long for the d2i call below, so a larger one has to be turned away first.
  if (der.empty() || der.size() > LONG_MAX) return std::unexpected(refusal("no PKCS#8 document"));
  const unsigned char* cursor = der.data();
  const Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) return std::unexpected(library_failure("not a PKCS#8 document"));
  // d2i moves `cursor` just past the structure it parsed and does not object to what follows, so
  // trailing bytes show only in this comparison.
  if (cursor != der.data() + der.size()) {
    return std::unexpected(refusal("bytes follow the PKCS#8 document"));
  }
  // The algorithm, and the OID and parameter read from it, point into `info`: they are not freed
  // here and must not outlive it.
  const X509_ALGOR* algorithm = nullptr;
  if (PKCS8_pkey_get0(nullptr, nullptr, nullptr, &algorithm, info.get()) != 1) {
    return std::unexpected(library_failure("not a PKCS#8 document"));
  }
  const ASN1_OBJECT* oid = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&oid, &parameter_type, &parameter, algorithm);
  if (OBJ_obj2nid(oid) != NID_X9_62_id_ecPublicKey) {
    return std::unexpected(refusal("not an elliptic-curve key"));
  }
  // The curve must be given by name. A key that spells out its curve parameters has another
  // parameter type and is refused, even when those parameters describe P-256.
  if (parameter_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) != NID_X9_62_prime256v1) {
    return std::unexpected(refusal("not a P-256 key"));
  }
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(library_failure("the EC private key is malformed"));
  return key;
}

// Fetched once: an implicit fetch on every digest costs more than the digest.
const EVP_MD* sha256_method() {
  // Initialised once even when threads race here, and kept for the life of the process. A failed
  // fetch is kept as well, so callers must check for null each time.
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// DER integers vary in length: leading zeros are dropped, and one is added when the top bit is
// set. The raw form has r in bytes 0 to 31 and s in bytes 32 to 63, both big-endian and padded on
// the left, so a 31-byte r starts with one zero.
std::expected<Es256Signature, std::string> der_to_raw(std::span<const unsigned char> der) {
  const unsigned char* cursor = der.data();
  const Owned<ECDSA_SIG, ECDSA_SIG_free> sig(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!sig) return std::unexpected(library_failure("ES256 signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig` and are not freed separately.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Es256Signature raw{};
  if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
    return std::unexpected(library_failure("ES256 signature"));
  }
  return raw;
}

}  // namespace

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes its count as an int, so the cast below needs this bound.
  if (out.size() > INT_MAX) return std::unexpected(refusal("random source: request too large"));
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(library_failure("random source"));
  }
  return {};
}

std::expected<Sha256Digest, std::string> sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  const EVP_MD* method = sha256_method();
  if (method == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, method, nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(library_failure("SHA-256"));
  }
  return digest;
}

// Multiplies the curve's generator by the scalar and gives the uncompressed point: 0x04, then X
// and Y. An empty optional means the product was the point at infinity, as for scalar 0; that is a
// result, not an error. The scalar's range is not checked here.
std::expected<std::optional<P256Point>, std::string> p256_public_point(
    std::span<const std::uint8_t, kP256ScalarSize> scalar) {
  const Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  const BignumPtr k(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!group || !ctx || !k) return std::unexpected(library_failure("P-256 public point"));
  // Set before the multiplication, because k may be a private key: the flag asks OpenSSL for code
  // whose timing does not depend on the value.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  const Owned<EC_POINT, EC_POINT_free> q(EC_POINT_new(group.get()));
  if (!q || EC_POINT_mul(group.get(), q.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::unexpected(library_failure("P-256 public point"));
  }
  if (EC_POINT_is_at_infinity(group.get(), q.get()) == 1) return std::optional<P256Point>{};
  P256Point point{};
  if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                         point.size(), ctx.get()) != point.size()) {
    return std::unexpected(library_failure("P-256 public point"));
  }
  return std::optional<P256Point>{point};
}

std::expected<P256KeyPair, std::string> generate_p256_key_pair() {
  // A candidate is rejected with probability about 2^-32; running out of
  // attempts means the random source is broken, not unlucky.
  constexpr int kAttempts = 64;
  P256KeyPair pair{SecretBytes{std::vector<std::uint8_t>(kP256ScalarSize)}, {}};
  // A view into pair.scalar's own buffer: each draw overwrites those bytes in place, so the range
  // check and the multiplication below see the current candidate.
  const std::span<const std::uint8_t, kP256ScalarSize> k(pair.scalar.data(), kP256ScalarSize);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto drawn = random_bytes(pair.scalar.mutable_bytes()); !drawn) {
      return std::unexpected(std::move(drawn.error()));
    }
    // An unusable candidate is drawn afresh rather than reduced modulo n, which would make some
    // scalars likelier than others.
    if (!p256_scalar_in_range(k)) continue;
    auto point = p256_public_point(k);
    if (!point) return std::unexpected(std::move(point.error()));
    if (!point->has_value()) break;  // cannot happen for 0 < k < n
    pair.point = **point;
    return pair;
  }
  return std::unexpected(std::string("the random source gave no usable P-256 key"));
}

std::expected<bool, std::string> p256_pair_matches(
    std::span<const std::uint8_t, kP256ScalarSize> scalar,
    std::span<const std::uint8_t, kP256PointSize> point) {
  const auto computed = p256_public_point(scalar);
  if (!computed) return std::unexpected(computed.error());
  // A scalar that has no point, such as 0, matches nothing: the answer is false, not an error.
  return computed->has_value() && std::ranges::equal(**computed, point);
}

std::expected<P256Pkcs8Key, std::string> read_p256_pkcs8(std::span<const std::uint8_t> der) {
  auto key = decode_p256_pkcs8(der);
  if (!key) return std::unexpected(std::move(key.error()));
  // Starting from null makes OpenSSL allocate the number; `k` then owns it and clears it when
  // freeing it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return std::unexpected(library_failure("the EC private key has no scalar"));
  }
  const BignumPtr k(raw);
  if (BN_num_bytes(k.get()) > static_cast<int>(kP256ScalarSize)) {
    return std::unexpected(refusal("the EC private key's scalar is too long"));
  }
  P256Pkcs8Key out{SecretBytes{std::vector<std::uint8_t>(kP256ScalarSize)}, std::nullopt};
  constexpr int kSize = static_cast<int>(kP256ScalarSize);
  // A BIGNUM does not keep leading zero bytes, so the scalar is padded back to full width: one
  // with 30 significant bytes gets two zeros in front.
  if (BN_bn2binpad(k.get(), out.scalar.mutable_bytes().data(), kSize) != kSize) {
    return std::unexpected(library_failure("the EC private key has no scalar"));
  }
  // OpenSSL gives the document's point, or k·G when the document has none.
  P256Point point{};
  std::size_t size = 0;
  // The point is optional: if the lookup fails, or the encoding is not the full-length
  // uncompressed form marked by 0x04, public_point stays empty and the read still succeeds.
  if (EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &size) == 1 &&
      size == point.size() && point[0] == 0x04) {
    out.public_point = point;
  }
  // That lookup may have queued an error although this call succeeds; left there, it could be
  // quoted by a later failure.
  ERR_clear_error();
  return out;
}

// `prototype` is a signing context set up once; each signature works on a
// copy of it. Setting up a context from the key fetches the algorithm by
// name under global locks, which would cost more than the signature itself.
//
// A context may sign again and again, only not from two threads at once: the
// prototype itself signs when no other call is using it (the common case, one
// thread signing), and a copy is made only for a call that finds it busy.
struct P256SigningKey::Handle {
  EvpPkeyPtr pkey;
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> prototype;
  std::mutex prototype_use;
};

void P256SigningKey::HandleDeleter::operator()(Handle* h) const noexcept {
  delete h;
}

P256SigningKey::P256SigningKey(std::unique_ptr<Handle, HandleDeleter> handle) noexcept
    : handle_(std::move(handle)) {}
P256SigningKey::P256SigningKey(P256SigningKey&&) noexcept = default;
P256SigningKey& P256SigningKey::operator=(P256SigningKey&&) noexcept = default;
P256SigningKey::~P256SigningKey() = default;

std::expected<P256SigningKey, std::string> P256SigningKey::from_pkcs8(
    std::span<const std::uint8_t> der) {
  auto key = decode_p256_pkcs8(der);
  if (!key) return std::unexpected(std::move(key.error()));
  // The context is initialised for signing once, with no digest set on it, so sign() must hand it
  // a finished SHA-256 digest rather than the message.
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> prototype(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!prototype || EVP_PKEY_sign_init(prototype.get()) != 1) {
    return std::unexpected(library_failure("ES256 signing"));
  }
  std::unique_ptr<Handle, HandleDeleter> handle(
      new Handle{std::move(*key), std::move(prototype), {}});
  return P256SigningKey(std::move(handle));
}

std::expected<Es256Signature, std::string> P256SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  const auto digest = sha256(message);
  if (!digest) return std::unexpected(digest.error());
  std::array<unsigned char, 80> der{};  // a DER ECDSA-P256 signature is at most 72 bytes
  // Holds the buffer's capacity on the way in and the signature's length on the way out; only that
  // many bytes are decoded below.
  std::size_t der_size = der.size();
  bool signed_ok = false;
  // `own` lives until the end of the whole if statement, so the lock covers the signing call and
  // is released before the DER is converted. A busy prototype sends the call to the other branch
  // instead of making it wait.
  if (std::unique_lock own(handle_->prototype_use, std::try_to_lock); own.owns_lock()) {
    signed_ok = EVP_PKEY_sign(handle_->prototype.get(), der.data(), &der_size, digest->data(),
                              digest->size()) == 1;
  } else {
    // The prototype is only read to copy it; the copy is this call's own.
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_dup(handle_->prototype.get()));
    signed_ok =
        ctx && EVP_PKEY_sign(ctx.get(), der.data(), &der_size, digest->data(), digest->size()) == 1;
  }
  if (!signed_ok) return std::unexpected(library_failure("ES256 signing"));
  return der_to_raw(std::span(der.data(), der_size));
}

}  // namespace halvane
