#include "device/dpop_proof.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "platform/crypto.hpp"

namespace halvane {
namespace {

// The JSON writer would quietly replace bad UTF-8, and a proof that does not
// say exactly what the caller asked for is worse than no proof.
std::expected<void, std::string> check_text(std::string_view what, std::string_view text) {
  if (is_valid_utf8(text)) return {};
  return std::unexpected("DPoP proof: the " + std::string(what) + " is not UTF-8 text");
}

using ProofId = std::array<std::uint8_t, 16>;

// Proof ids are drawn from the random source 64 at a time: each draw costs a
// system call (OpenSSL's fork check) and its locks, more than an id is worth.
// An id is public once sent, so the batch needs no wiping.
std::expected<ProofId, std::string> next_proof_id() {
  constexpr std::size_t kIdsPerDraw = 64;
  thread_local std::array<std::uint8_t, sizeof(ProofId) * kIdsPerDraw> batch{};
  thread_local std::size_t used = batch.size();
  if (used == batch.size()) {
    if (auto drawn = random_bytes(batch); !drawn) return std::unexpected(std::move(drawn.error()));
    used = 0;
  }
  ProofId id{};
  std::copy_n(batch.begin() + static_cast<std::ptrdiff_t>(used), id.size(), id.begin());
  used += id.size();
  return id;
}

std::expected<std::string, std::string> claims_json(std::string_view method, std::string_view url,
                                                    std::optional<std::string_view> token_hash,
                                                    std::optional<std::string_view> nonce,
                                                    std::uint64_t now_seconds) {
  for (const auto& [what, text] :
       {std::pair{"method", std::optional(method)}, std::pair{"address", std::optional(url)},
        std::pair{"nonce", nonce}}) {
    if (!text) continue;
    if (auto ok = check_text(what, *text); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto jti = next_proof_id();
  if (!jti) return std::unexpected(std::move(jti.error()));
  nlohmann::json claims = nlohmann::json::object();
  if (token_hash) claims["ath"] = *token_hash;
  claims["htm"] = method;
  claims["htu"] = url;
  claims["iat"] = now_seconds;
  claims["jti"] = base64url_encode(*jti);
  if (nonce) claims["nonce"] = *nonce;
  return write_json(claims);
}

}  // namespace

std::expected<std::string, std::string> dpop_token_hash(std::string_view access_token) {
  const auto digest = sha256(as_bytes(access_token));
  if (!digest) return std::unexpected(digest.error());
  return base64url_encode(*digest);
}

std::expected<std::string, std::string> sign_dpop_proof(
    const DeviceKey& key, std::string_view method, std::string_view url,
    std::optional<std::string_view> access_token, std::optional<std::string_view> nonce,
    std::uint64_t now_seconds) {
  if (!access_token) {
    return sign_dpop_proof_with_token_hash(key, method, url, std::nullopt, nonce, now_seconds);
  }
  const auto token_hash = dpop_token_hash(*access_token);
  if (!token_hash) return std::unexpected(token_hash.error());
  return sign_dpop_proof_with_token_hash(key, method, url, *token_hash, nonce, now_seconds);
}

std::expected<std::string, std::string> sign_dpop_proof_with_token_hash(
    const DeviceKey& key, std::string_view method, std::string_view url,
    std::optional<std::string_view> token_hash, std::optional<std::string_view> nonce,
    std::uint64_t now_seconds) {
  const auto claims = claims_json(method, url, token_hash, nonce, now_seconds);
  if (!claims) return std::unexpected(claims.error());
  const std::string& header = key.dpop_proof_header();
  std::string proof;
  // Header, claims and signature: the claims grow by a third when encoded.
  proof.reserve(header.size() + 1 + claims->size() * 4 / 3 + 4 + 1 + 86);
  proof += header;
  proof += '.';
  proof += base64url_encode(as_bytes(*claims));
  const auto signature = key.sign_es256(as_bytes(proof));
  if (!signature) return std::unexpected(signature.error());
  proof += '.';
  proof += base64url_encode(*signature);
  return proof;
}

}  // namespace halvane
