#pragma once
// Every failure the program reports as a BridgeError, one factory per kind:
// each fixes the code, the source, the code word and the message's wording,
// and adds the numbers its kind carries. Callers supply only what came from
// outside (a peer's word, a status, the text of the underlying failure).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bridge_error.hpp"

namespace halvane {

// --- noticed by the program itself ("shim") ---

// 1503 "no_credential_store": the store's own failure text.
[[nodiscard]] BridgeError no_credential_store(std::string store_failure);
// 1401 "not_signed_in": nothing is saved.
[[nodiscard]] BridgeError not_signed_in();
// 1401 "not_signed_in": a saved sign-in that cannot be used; `reason` is the
// whole sentence of the reading failure.
[[nodiscard]] BridgeError saved_sign_in_unusable(std::string reason);
// 1503 "proof_failed": no DPoP proof for a seat request.
[[nodiscard]] BridgeError seat_proof_failed(std::string proof_failure);
// 1503 "seat_unreachable": the request was not sent, or no answer came.
[[nodiscard]] BridgeError seat_unreachable(std::string_view error);
// 1503 "seat_unreachable": an answer came but its body could not be read.
[[nodiscard]] BridgeError seat_answer_unreadable(std::string_view error);

// --- refusals of the seat; each carries "http_status" ---

// 1401 "unauthorized": the seat turned the token down twice.
[[nodiscard]] BridgeError seat_unauthorized();
// 1403 "wrong_tier": `reason` is the seat's description, if it gave one.
[[nodiscard]] BridgeError seat_wrong_tier(const std::optional<std::string>& reason);
// 1403 "insufficient_scope".
[[nodiscard]] BridgeError seat_insufficient_scope(std::string_view scope);
// 1403 "forbidden".
[[nodiscard]] BridgeError seat_forbidden();
// 1403 "too_large".
[[nodiscard]] BridgeError seat_too_large();
// 1429 "rate_limited", with "retry_after": the seat's wait, or 60 seconds.
[[nodiscard]] BridgeError seat_rate_limited(std::optional<std::uint64_t> retry_after);
// 1503 "busy", with "retry_after": the seat's wait, or 30 seconds.
[[nodiscard]] BridgeError seat_busy(std::optional<std::uint64_t> retry_after);
// 1503 with the seat's own word, or "unexpected_answer" when it sent none.
[[nodiscard]] BridgeError seat_unexpected_answer(std::uint16_t status,
                                                 const std::optional<std::string>& seat_word,
                                                 const std::optional<std::string>& description);

// --- the issuer ---

// 1503 "issuer_unreachable": no answer from the token endpoint.
[[nodiscard]] BridgeError issuer_unreachable(std::string_view error);
// 1503 "issuer_unreachable": the metadata could not be used; `reason` says why.
[[nodiscard]] BridgeError issuer_unusable(std::string_view issuer, std::string_view reason);
// 1503 "issuer_unreachable": a success answer without a token.
[[nodiscard]] BridgeError issuer_gave_no_token();
// 1503 "proof_failed": no DPoP proof for a token request.
[[nodiscard]] BridgeError issuer_proof_failed(std::string proof_failure);
// 1401 "invalid_grant": the refresh grant of a device sign-in was refused.
[[nodiscard]] BridgeError device_sign_in_refused();
// 1401 "invalid_grant": the token exchange of a password sign-in was refused twice.
[[nodiscard]] BridgeError password_sign_in_refused();
// 1503 "use_dpop_nonce": a second nonce demand in a row.
[[nodiscard]] BridgeError issuer_nonce_repeated();

// Refusals of the token endpoint. `word` is the issuer's "error" string ("" when
// it named none); each carries "http_status", and "retry_after" only when the
// issuer sent one.
struct IssuerRefusal {
  std::uint16_t status = 0;
  std::string word;
  std::optional<std::uint64_t> retry_after;
};
// 1403: the issuer did not accept the proof ("invalid_dpop_proof").
[[nodiscard]] BridgeError issuer_rejected_proof(IssuerRefusal refusal);
// 1403: no token for this seat ("invalid_target").
[[nodiscard]] BridgeError issuer_refused_target(IssuerRefusal refusal);
// 1429: asked too often; the message waits the issuer's time, or 60 seconds.
[[nodiscard]] BridgeError issuer_rate_limited(IssuerRefusal refusal);
// 1503: busy; the message waits the issuer's time, or 30 seconds.
[[nodiscard]] BridgeError issuer_busy(IssuerRefusal refusal);
// 1503: any other refusal.
[[nodiscard]] BridgeError issuer_refused(IssuerRefusal refusal);

// --- the password sign-in service ("sign-in") ---

// 1503 "sign_in_unreachable": the service's failure text, or the failure of
// making its client.
[[nodiscard]] BridgeError sign_in_unreachable(std::string text);
// 1401 "sign_in_expired": `detail` is the service's reason.
[[nodiscard]] BridgeError sign_in_expired(std::string_view detail);

}  // namespace halvane
