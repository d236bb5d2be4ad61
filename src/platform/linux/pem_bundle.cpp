#include "platform/linux/pem_bundle.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

namespace halvane {
namespace {

constexpr const char* kBuilderError = "builder error";

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};

// One PEM block as PEM_read_bio hands it out. The bytes may be a private key,
// so they are cleansed, not just freed.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

enum class ReadOutcome { kBlock, kEnd, kBroken };

ReadOutcome read_block(BIO* bio, PemBlock& block) {
  if (PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.length) == 1) {
    return ReadOutcome::kBlock;
  }
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  // Running out of input is reported as "no start line"; anything else is a
  // block that began but could not be decoded.
  return ERR_GET_REASON(error) == PEM_R_NO_START_LINE ? ReadOutcome::kEnd : ReadOutcome::kBroken;
}

// Parses one certificate block fully (DER with nothing trailing), checks that
// it can be added as an anchor, and appends OpenSSL's PEM form of it.
bool take_certificate(const PemBlock& block, X509_STORE* anchors, std::string& out) {
  const unsigned char* p = block.data;
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, block.length));
  if (!cert || p != block.data + block.length) return false;
  if (X509_STORE_add_cert(anchors, cert.get()) != 1) return false;
  std::unique_ptr<BIO, BioDeleter> mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) return false;
  char* text = nullptr;
  const long size = BIO_get_mem_data(mem.get(), &text);
  out.append(text, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

std::expected<PemCertificates, std::string> read_pem_certificates(std::string_view bundle) {
  if (bundle.size() > INT_MAX) return std::unexpected(kBuilderError);
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  std::unique_ptr<X509_STORE, StoreDeleter> anchors(X509_STORE_new());
  if (!bio || !anchors) return std::unexpected(kBuilderError);
  PemCertificates result;
  for (;;) {
    PemBlock block;
    const ReadOutcome outcome = read_block(bio.get(), block);
    if (outcome == ReadOutcome::kEnd) break;
    if (outcome == ReadOutcome::kBroken) return std::unexpected(kBuilderError);
    if (std::strcmp(block.name, PEM_STRING_X509) != 0) continue;
    if (!take_certificate(block, anchors.get(), result.pem)) {
      ERR_clear_error();
      return std::unexpected(kBuilderError);
    }
    ++result.count;
  }
  return result;
}

}  // namespace halvane
