/*
 * Provides random bytes, SHA-256 and P-256 keys with ES256 signing through CNG. A key that comes
 * in as a scalar or a PKCS#8 document is laid out as a CNG blob, a header followed by 32-byte
 * big-endian fields, and import_blob makes a key handle from it. A scalar that comes with a public
 * point goes through import_pair, which proves that the two belong together; one without goes
 * through import_scalar. The providers open on first use and are shared by the whole process, so
 * their stored status has to be checked before their handle is used.
 */
#include "platform/crypto.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/p256_scalar.hpp"
#include "platform/pkcs8_reader.hpp"

namespace halvane {
namespace {

// NTSTATUS keeps its severity in the top bits, so warnings and errors are negative while success
// and informational codes are not.
bool succeeded(NTSTATUS status) {
  return status >= 0;
}

std::string cng_failure(std::string_view what, NTSTATUS status) {
  char code[16] = {};
  // The cast prints the negative status as its bit pattern: -1073741811 becomes 0xC000000D. Those
  // ten characters and the terminator fit the 16 bytes.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string(what) + ": CNG status " + code;
}

// An algorithm provider opened once for the life of the process; opening one
// loads the provider and costs more than most uses of it.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  // Kept because a constructor cannot return it. A failed open stays failed for the life of the
  // process, as nothing opens the provider again.
  NTSTATUS status = 0;
  explicit Provider(const wchar_t* algorithm) {
    status = ::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0);
  }
  ~Provider() {
    if (handle != nullptr) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
};

// A function-local static is initialised once even when several threads arrive together, so no
// lock is needed here.
const Provider& sha256_provider() {
  static const Provider provider(BCRYPT_SHA256_ALGORITHM);
  return provider;
}

const Provider& ecdsa_p256_provider() {
  static const Provider provider(BCRYPT_ECDSA_P256_ALGORITHM);
  return provider;
}

// unique_ptr does not call its deleter for a null pointer, so the handle needs no check here.
struct KeyDestroy {
  void operator()(void* key) const noexcept { ::BCryptDestroyKey(key); }
};
using KeyPtr = std::unique_ptr<void, KeyDestroy>;

struct HashDestroy {
  void operator()(void* hash) const noexcept { ::BCryptDestroyHash(hash); }
};

// k mod n for a 256-bit k: since k < 2^256 < 2n, one subtraction at most.
// Nothing when k ≡ 0 (mod n).
std::optional<SecretBytes> reduced_scalar(std::span<const std::uint8_t, kP256ScalarSize> k) {
  SecretBytes out{std::vector<std::uint8_t>(k.begin(), k.end())};
  auto& bytes = out.mutable_bytes();
  // Big-endian arrays of equal length compare as numbers from the front. Only a k of at least n is
  // reduced: n + 5 becomes 5, and n itself becomes 0.
  if (!std::ranges::lexicographical_compare(bytes, kP256Order)) {
    int borrow = 0;
    // Long subtraction from the last, least significant byte. For example 0x10 - 0x20 gives -16,
    // which is stored as 240 with a borrow of 1 for the byte before it.
    for (std::size_t i = kP256ScalarSize; i-- > 0;) {
      const int digit = bytes[i] - kP256Order[i] - borrow;
      borrow = digit < 0 ? 1 : 0;
      bytes[i] = static_cast<std::uint8_t>(digit + (borrow << 8));
    }
  }
  // Zero is no valid private key: its point would be the point at infinity, which has no X and Y
  // to export.
  if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return out;
}

// The header is two 32-bit fields, 8 bytes, so a public blob takes 72 bytes and a private one 104.
constexpr std::size_t kPublicBlobSize = sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kP256ScalarSize;
constexpr std::size_t kPrivateBlobSize = sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kP256ScalarSize;

// Uses the provider's handle without looking at its status, so callers must have checked that
// first. The returned KeyPtr owns the key and destroys it.
std::expected<KeyPtr, NTSTATUS> import_blob(const wchar_t* type, std::span<std::uint8_t> blob,
                                            ULONG flags) {
  BCRYPT_KEY_HANDLE key = nullptr;
  const NTSTATUS status =
      ::BCryptImportKeyPair(ecdsa_p256_provider().handle, nullptr, type, &key, blob.data(),
                            static_cast<ULONG>(blob.size()), flags);
  if (!succeeded(status)) return std::unexpected(status);
  return KeyPtr(key);
}

// A private key blob: the header, X and Y (zero when `point` is absent),
// then the scalar.
SecretBytes private_blob(std::span<const std::uint8_t> scalar, const std::uint8_t* point) {
  SecretBytes blob{std::vector<std::uint8_t>(kPrivateBlobSize)};
  auto& bytes = blob.mutable_bytes();
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC,
                                  static_cast<ULONG>(kP256ScalarSize)};
  std::memcpy(bytes.data(), &header, sizeof header);
  // Skips the point's leading 0x04, which the blob does not store. X and Y are adjacent in both
  // layouts, so one copy moves all 64 bytes.
  if (point != nullptr) std::memcpy(bytes.data() + sizeof header, point + 1, 2 * kP256ScalarSize);
  std::memcpy(bytes.data() + sizeof header + 2 * kP256ScalarSize, scalar.data(), kP256ScalarSize);
  return blob;
}

// A key from its scalar alone. The private blob's public point is left zero:
// Windows then computes k·G itself, which is what this layer needs it for.
// Wine's CNG refuses such a blob.
std::expected<KeyPtr, std::string> import_scalar(std::span<const std::uint8_t> scalar) {
  const Provider& provider = ecdsa_p256_provider();
  if (!succeeded(provider.status))
    return std::unexpected(cng_failure("ECDSA P-256", provider.status));
  SecretBytes blob = private_blob(scalar, nullptr);
  // The flag keeps CNG from validating the public point, as zero X and Y are not a point on the
  // curve.
  auto key = import_blob(BCRYPT_ECCPRIVATE_BLOB, blob.mutable_bytes(), BCRYPT_NO_KEY_VALIDATION);
  if (!key) return std::unexpected(cng_failure("P-256 private key", key.error()));
  return std::move(*key);
}

// A key from its scalar and the public point it came with, or nothing when
// the two do not belong together. Neither Windows' nor Wine's import is
// relied on to compare them: a signature made with the scalar must verify
// under the point imported on its own. A point off the curve, which a
// platform may refuse at import, does not belong to any scalar either.
std::expected<std::optional<KeyPtr>, std::string> import_pair(
    std::span<const std::uint8_t> scalar, std::span<const std::uint8_t, kP256PointSize> point) {
  const Provider& provider = ecdsa_p256_provider();
  if (!succeeded(provider.status))
    return std::unexpected(cng_failure("ECDSA P-256", provider.status));
  // Only the uncompressed form, 0x04 followed by X and Y, can be copied into a blob; any other
  // prefix counts as not belonging together.
  if (point[0] != 0x04) return std::optional<KeyPtr>{};
  SecretBytes blob = private_blob(scalar, point.data());
  auto key = import_blob(BCRYPT_ECCPRIVATE_BLOB, blob.mutable_bytes(), 0);
  if (!key) return std::optional<KeyPtr>{};
  std::array<std::uint8_t, kPublicBlobSize> public_bytes{};
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC,
                                  static_cast<ULONG>(kP256ScalarSize)};
  std::memcpy(public_bytes.data(), &header, sizeof header);
  std::memcpy(public_bytes.data() + sizeof header, point.data() + 1, 2 * kP256ScalarSize);
  auto public_key = import_blob(BCRYPT_ECCPUBLIC_BLOB, public_bytes, 0);
  if (!public_key) return std::optional<KeyPtr>{};

  // Any digest serves; the signature only has to be the scalar's.
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0x5A);
  Es256Signature signature{};
  ULONG size = 0;
  const NTSTATUS signed_status =
      ::BCryptSignHash(key->get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                       signature.data(), static_cast<ULONG>(signature.size()), &size, 0);
  if (!succeeded(signed_status) || size != signature.size()) {
    return std::unexpected(cng_failure("ES256 signing", signed_status));
  }
  const NTSTATUS verified = ::BCryptVerifySignature(
      public_key->get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
      signature.data(), static_cast<ULONG>(signature.size()), 0);
  // The empty result is a verdict, not an error: p256_pair_matches turns it into false and
  // from_pkcs8 into its own message about the mismatch.
  if (!succeeded(verified)) return std::optional<KeyPtr>{};
  return std::optional<KeyPtr>{std::move(*key)};
}

// Exports the public blob and rebuilds the uncompressed point from it, with 0x04 in place of the
// 8-byte header. The size check ensures that both coordinates were written before they are copied.
std::expected<P256Point, std::string> export_point(BCRYPT_KEY_HANDLE key) {
  std::array<std::uint8_t, kPublicBlobSize> blob{};
  ULONG size = 0;
  const NTSTATUS status = ::BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                                            static_cast<ULONG>(blob.size()), &size, 0);
  if (!succeeded(status) || size != blob.size()) {
    return std::unexpected(cng_failure("P-256 public point", status));
  }
  P256Point point{};
  point[0] = 0x04;
  std::memcpy(point.data() + 1, blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), 2 * kP256ScalarSize);
  return point;
}

}  // namespace

// Fills the span piece by piece because CNG takes a 32-bit length: 5 GiB is asked for as
// 4294967295 bytes and then 1073741825. On failure the earlier pieces stay written and the rest is
// untouched, so the buffer must not be used. An empty span succeeds without a call.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) return std::unexpected(cng_failure("random source", status));
    out = out.subspan(chunk);
  }
  return {};
}

std::expected<Sha256Digest, std::string> sha256(std::span<const std::uint8_t> bytes) {
  const Provider& provider = sha256_provider();
  if (!succeeded(provider.status)) return std::unexpected(cng_failure("SHA-256", provider.status));
  BCRYPT_HASH_HANDLE raw = nullptr;
  NTSTATUS status = ::BCryptCreateHash(provider.handle, &raw, nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) return std::unexpected(cng_failure("SHA-256", status));
  // Owns the hash from here on, so the early returns below destroy it.
  const std::unique_ptr<void, HashDestroy> hash(raw);
  // Empty input skips the loop, and finishing straight away gives the digest of the empty message.
  while (!bytes.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    // CNG takes a non-const pointer but only reads the input.
    status = ::BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes.data()), chunk, 0);
    if (!succeeded(status)) return std::unexpected(cng_failure("SHA-256", status));
    bytes = bytes.subspan(chunk);
  }
  Sha256Digest digest{};
  status = ::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!succeeded(status)) return std::unexpected(cng_failure("SHA-256", status));
  return digest;
}

// Reduces the scalar first, so a value at or above the order is accepted here, while
// p256_pair_matches and from_pkcs8 check the range and refuse. An empty optional means the scalar
// is 0 modulo the order; an error means that a CNG step failed. The caller's bytes are left
// unchanged, as the reduction works on a SecretBytes copy.
std::expected<std::optional<P256Point>, std::string> p256_public_point(
    std::span<const std::uint8_t, kP256ScalarSize> scalar) {
  const auto k = reduced_scalar(scalar);
  if (!k) return std::optional<P256Point>{};
  auto key = import_scalar(k->bytes());
  if (!key) return std::unexpected(std::move(key.error()));
  auto point = export_point(key->get());
  if (!point) return std::unexpected(std::move(point.error()));
  return std::optional<P256Point>{*point};
}

std::expected<P256KeyPair, std::string> generate_p256_key_pair() {
  const Provider& provider = ecdsa_p256_provider();
  if (!succeeded(provider.status))
    return std::unexpected(cng_failure("ECDSA P-256", provider.status));
  // CNG draws the scalar from the system's random source, below the order.
  BCRYPT_KEY_HANDLE raw = nullptr;
  NTSTATUS status = ::BCryptGenerateKeyPair(provider.handle, &raw, 256, 0);
  if (!succeeded(status)) return std::unexpected(cng_failure("P-256 key generation", status));
  const KeyPtr key(raw);
  // CNG does not let a generated key be used or exported until it is finalised.
  status = ::BCryptFinalizeKeyPair(key.get(), 0);
  if (!succeeded(status)) return std::unexpected(cng_failure("P-256 key generation", status));
  SecretBytes blob{std::vector<std::uint8_t>(kPrivateBlobSize)};
  ULONG size = 0;
  status =
      ::BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.mutable_bytes().data(),
                        static_cast<ULONG>(blob.size()), &size, 0);
  if (!succeeded(status) || size != blob.size()) {
    return std::unexpected(cng_failure("P-256 key export", status));
  }
  // Counted from the end of the header, X is at 0, Y at 32 and the scalar at 64.
  const std::uint8_t* coordinates = blob.data() + sizeof(BCRYPT_ECCKEY_BLOB);
  P256KeyPair pair{SecretBytes(coordinates + 2 * kP256ScalarSize, kP256ScalarSize), {}};
  pair.point[0] = 0x04;
  std::memcpy(pair.point.data() + 1, coordinates, 2 * kP256ScalarSize);
  // Applies the same range check that from_pkcs8 makes, so a pair handed out here will not be
  // refused for its scalar later.
  if (!p256_scalar_in_range(
          std::span<const std::uint8_t, kP256ScalarSize>(pair.scalar.data(), kP256ScalarSize))) {
    return std::unexpected(std::string("P-256 key generation: the scalar is out of range"));
  }
  return pair;
}

// A scalar out of range is answered with false before any CNG call. An error therefore means that
// the provider did not open or the trial signature could not be made, not that the pair is wrong.
std::expected<bool, std::string> p256_pair_matches(
    std::span<const std::uint8_t, kP256ScalarSize> scalar,
    std::span<const std::uint8_t, kP256PointSize> point) {
  if (!p256_scalar_in_range(scalar)) return false;
  auto key = import_pair(scalar, point);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->has_value();
}

std::expected<P256Pkcs8Key, std::string> read_p256_pkcs8(std::span<const std::uint8_t> der) {
  return read_pkcs8_p256_key(der);
}

// CNG key handles may be used by several threads at once for signing; the
// key's scalar lives in CNG's memory, which it wipes when the key is
// destroyed.
struct P256SigningKey::Handle {
  KeyPtr key;
};

// Defined where Handle is complete, since delete has to run its destructor, which destroys the CNG
// key through KeyPtr.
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
  auto read = read_pkcs8_p256_key(der);
  if (!read) return std::unexpected(std::move(read.error()));
  const SecretBytes& scalar = read->scalar;
  // Checked before either import: import_pair reports a refused key as a mismatch, which would
  // give the caller the wrong reason.
  if (!p256_scalar_in_range(
          std::span<const std::uint8_t, kP256ScalarSize>(scalar.data(), kP256ScalarSize))) {
    return std::unexpected(std::string("the EC private key is malformed"));
  }
  KeyPtr key;
  if (read->public_point) {
    auto pair = import_pair(scalar.bytes(), *read->public_point);
    if (!pair) return std::unexpected(std::move(pair.error()));
    if (!pair->has_value()) {
      return std::unexpected(std::string("the EC private key does not match its public key"));
    }
    key = std::move(**pair);
  } else {
    // Without a public point in the document there is nothing to compare, so the scalar alone
    // defines the key.
    auto alone = import_scalar(scalar.bytes());
    if (!alone) return std::unexpected(std::move(alone.error()));
    key = std::move(*alone);
  }
  std::unique_ptr<Handle, HandleDeleter> handle(new Handle{std::move(key)});
  return P256SigningKey(std::move(handle));
}

// Hashes the whole message with sha256 and signs the 32-byte digest. The padding argument is null
// because ECDSA has no padding scheme. A key that has been moved from holds no handle and must not
// be used to sign.
std::expected<Es256Signature, std::string> P256SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  auto digest = sha256(message);
  if (!digest) return std::unexpected(digest.error());
  // CNG's ECDSA signature is already r || s, each 32 bytes big-endian.
  Es256Signature signature{};
  ULONG size = 0;
  const NTSTATUS status = ::BCryptSignHash(handle_->key.get(), nullptr, digest->data(),
                                           static_cast<ULONG>(digest->size()), signature.data(),
                                           static_cast<ULONG>(signature.size()), &size, 0);
  if (!succeeded(status) || size != signature.size()) {
    return std::unexpected(cng_failure("ES256 signing", status));
  }
  return signature;
}

}  // namespace halvane
