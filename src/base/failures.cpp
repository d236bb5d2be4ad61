/*
 * Builds the BridgeError for a failure from the little the caller knows: a peer's status, its
 * words or a failure text. The public factories choose a code, a word and a wording, then go
 * through small helpers that fix the source, so a factory's choice of helper decides whom the
 * error blames. The seat helpers also attach an HTTP status, while the issuer has one helper for
 * failures without a status and another that copies status and wait from an IssuerRefusal. Nothing
 * here keeps state or does I/O.
 */
#include "base/failures.hpp"

#include <utility>

namespace halvane {
namespace {

using Code = FailureCode;
using Source = FailureSource;

// Waits in seconds for when the peer named none. The seat's go into both the message and
// "retry_after"; the issuer's appear in the message alone.
constexpr std::uint64_t kSeatQuotaWait = 60;
constexpr std::uint64_t kSeatBusyWait = 30;
constexpr std::uint64_t kIssuerQuotaWait = 60;
constexpr std::uint64_t kIssuerBusyWait = 30;

// The copy into a std::string comes first because two string views cannot be joined with +.
// Callers can append further text to the result.
std::string joined(std::string_view lead, std::string_view rest) {
  std::string text(lead);
  text += rest;
  return text;
}

BridgeError shim(Code code, std::string_view word, std::string message) {
  return BridgeError::make(code, Source::kShim, word, std::move(message));
}

// The status is a required parameter, so no error made here lacks one. Failures without a usable
// answer, such as seat_unreachable, go through shim instead.
BridgeError seat(Code code, std::string_view word, std::string message, std::uint16_t status) {
  auto error = BridgeError::make(code, Source::kSeat, word, std::move(message));
  error.add_http_status(status);
  return error;
}

// One seconds value feeds both the sentence and the field, so the two cannot disagree. With 30 the
// message ends "try again in 30 seconds." and "retry_after" is 30.
BridgeError seat_waiting(Code code, std::string_view word, std::string_view lead,
                         std::uint64_t seconds, std::uint16_t status) {
  auto error = seat(code, word, joined(lead, std::to_string(seconds) + " seconds."), status);
  error.add_retry_after(seconds);
  return error;
}

// Adds no "http_status", even for kinds where the issuer did answer, such as a refused grant.
// Kinds that report the status use issuer_answer.
BridgeError issuer(Code code, std::string_view word, std::string message) {
  return BridgeError::make(code, Source::kIssuer, word, std::move(message));
}

// The message arrives finished, since a wait worded in it may be a fallback that must not become a
// field. "retry_after" is added only from a number the issuer sent.
BridgeError issuer_answer(Code code, IssuerRefusal refusal, std::string message) {
  auto error = issuer(code, refusal.word, std::move(message));
  error.add_http_status(refusal.status);
  if (refusal.retry_after) error.add_retry_after(*refusal.retry_after);
  return error;
}

// A sent wait wins, even 0; the fallback stands in only for an absent one. With a fallback of 30,
// no wait reads "30 seconds." and a sent 5 reads "5 seconds."
std::string issuer_wait(std::string_view lead, const IssuerRefusal& refusal,
                        std::uint64_t fallback) {
  return joined(lead, std::to_string(refusal.retry_after.value_or(fallback)) + " seconds.");
}

}  // namespace

BridgeError no_credential_store(std::string store_failure) {
  return shim(Code::kUnavailable, "no_credential_store", std::move(store_failure));
}

BridgeError not_signed_in() {
  // Delegates so that having nothing saved and having an unusable record share one code and word;
  // only the sentence tells them apart.
  return saved_sign_in_unusable(
      "Not signed in: run `halvane-mcp login` on this machine, then try again.");
}

BridgeError saved_sign_in_unusable(std::string reason) {
  return shim(Code::kSignInNeeded, "not_signed_in", std::move(reason));
}

BridgeError seat_proof_failed(std::string proof_failure) {
  return shim(Code::kUnavailable, "proof_failed", std::move(proof_failure));
}

BridgeError seat_unreachable(std::string_view error) {
  return shim(Code::kUnavailable, "seat_unreachable",
              joined("The seat could not be reached: ", error));
}

BridgeError seat_answer_unreadable(std::string_view error) {
  // Shares the word "seat_unreachable" with the case above, so a program reading the word sees one
  // kind and only the message shows that an answer had begun. No status is attached.
  return shim(Code::kUnavailable, "seat_unreachable",
              joined("The seat's answer could not be read: ", error));
}

BridgeError seat_unauthorized() {
  return seat(Code::kSignInNeeded, "unauthorized",
              "The seat did not accept the seat token, twice. Check that --issuer is the issuer "
              "this seat takes tokens from, and that this machine's clock is right.",
              401);
}

BridgeError seat_wrong_tier(const std::optional<std::string>& reason) {
  // The reason lands between a colon and a full stop, so it should be a clause without its own
  // ending. Without one the text is "The seat refused this token: it is for another class of
  // server."
  const std::string text = reason.value_or("it is for another class of server");
  return seat(Code::kRefused, "wrong_tier", "The seat refused this token: " + text + ".", 403);
}

BridgeError seat_insufficient_scope(std::string_view scope) {
  return seat(Code::kRefused, "insufficient_scope",
              joined("The seat refused: this token lacks the scope ", scope) + ".", 403);
}

BridgeError seat_forbidden() {
  return seat(Code::kRefused, "forbidden", "The seat refused the request.", 403);
}

BridgeError seat_too_large() {
  // The 2 MiB is wording only: nothing here measures the request, so the text has to be kept in
  // step with the seat's limit by hand.
  return seat(Code::kRefused, "too_large",
              "The seat refused the request: it is larger than the seat reads (2 MiB).", 413);
}

BridgeError seat_rate_limited(std::optional<std::uint64_t> retry_after) {
  // The fallback is settled before the call, so the error carries a wait even when the seat sent
  // none: 60 then appears in the message and in "retry_after".
  return seat_waiting(Code::kQuota, "rate_limited",
                      "The seat's request quota for this minute is used up: try again in ",
                      retry_after.value_or(kSeatQuotaWait), 429);
}

BridgeError seat_busy(std::optional<std::uint64_t> retry_after) {
  return seat_waiting(Code::kUnavailable, "busy", "The seat is busy: try again in ",
                      retry_after.value_or(kSeatBusyWait), 503);
}

BridgeError seat_unexpected_answer(std::uint16_t status,
                                   const std::optional<std::string>& seat_word,
                                   const std::optional<std::string>& description) {
  const std::string lead = "The seat answered HTTP " + std::to_string(status);
  // Word and description are optional independently of each other. A 502 with neither gives the
  // word "unexpected_answer" and "The seat answered HTTP 502 with nothing this program reads.";
  // with the description "down" the text is "The seat answered HTTP 502: down."
  return seat(
      Code::kUnavailable, seat_word.value_or("unexpected_answer"),
      description ? lead + ": " + *description + "." : lead + " with nothing this program reads.",
      status);
}

BridgeError issuer_unreachable(std::string_view error) {
  return issuer(Code::kUnavailable, "issuer_unreachable",
                joined("The issuer could not be reached: ", error));
}

BridgeError issuer_unusable(std::string_view issuer_address, std::string_view reason) {
  // The views are turned into strings because + does not take a view here. No full stop is added,
  // so the reason has to bring its own.
  return issuer(Code::kUnavailable, "issuer_unreachable",
                "The issuer at " + std::string(issuer_address) +
                    " could not be used: " + std::string(reason));
}

BridgeError issuer_gave_no_token() {
  return issuer(Code::kUnavailable, "issuer_unreachable", "The issuer's answer carried no token.");
}

BridgeError issuer_proof_failed(std::string proof_failure) {
  return issuer(Code::kUnavailable, "proof_failed", std::move(proof_failure));
}

BridgeError device_sign_in_refused() {
  // The advice names the --device form of login, which is why the password case has its own
  // factory although code and word are the same.
  return issuer(Code::kSignInNeeded, "invalid_grant",
                "The issuer no longer accepts this agent's device sign-in (it was revoked, ran "
                "out, or the seat is gone): run `halvane-mcp login --device` again.");
}

BridgeError password_sign_in_refused() {
  return issuer(Code::kSignInNeeded, "invalid_grant",
                "The issuer does not accept this sign-in: run `halvane-mcp login` again, and "
                "check that it is the sign-in service this issuer takes.");
}

BridgeError issuer_nonce_repeated() {
  return issuer(Code::kUnavailable, "use_dpop_nonce",
                "The issuer keeps asking for a new proof nonce and gave no token.");
}

BridgeError issuer_rejected_proof(IssuerRefusal refusal) {
  return issuer_answer(Code::kRefused, std::move(refusal),
                       "The issuer did not accept this program's proof of its key. Check that "
                       "this machine's clock is right.");
}

BridgeError issuer_refused_target(IssuerRefusal refusal) {
  return issuer_answer(Code::kRefused, std::move(refusal),
                       "The issuer gives this sign-in no token for this seat: either the seat's "
                       "address is not exactly the one registered, or this account may not use "
                       "it.");
}

BridgeError issuer_rate_limited(IssuerRefusal refusal) {
  // The message is built in its own statement because it reads refusal, which the next one moves
  // from; the order of arguments within a single call is not fixed. If the issuer sent no wait,
  // the text says 60 seconds but the error has no "retry_after".
  std::string message = issuer_wait("The issuer is being asked for tokens too often: try again in ",
                                    refusal, kIssuerQuotaWait);
  return issuer_answer(Code::kQuota, std::move(refusal), std::move(message));
}

BridgeError issuer_busy(IssuerRefusal refusal) {
  std::string message = issuer_wait("The issuer is busy: try again in ", refusal, kIssuerBusyWait);
  return issuer_answer(Code::kUnavailable, std::move(refusal), std::move(message));
}

BridgeError issuer_refused(IssuerRefusal refusal) {
  // Reads the status before refusal is moved from, as in the two factories above.
  std::string message =
      "The issuer answered HTTP " + std::to_string(refusal.status) + " and gave no token.";
  return issuer_answer(Code::kUnavailable, std::move(refusal), std::move(message));
}

BridgeError sign_in_unreachable(std::string text) {
  // The sign-in source has no helper of its own: its two factories call make directly and attach
  // neither a status nor a wait.
  return BridgeError::make(Code::kUnavailable, Source::kSignIn, "sign_in_unreachable",
                           std::move(text));
}

BridgeError sign_in_expired(std::string_view detail) {
  // The detail is set inside parentheses in the middle of the sentence, so it should be a short
  // phrase without a full stop.
  return BridgeError::make(Code::kSignInNeeded, Source::kSignIn, "sign_in_expired",
                           joined("The saved sign-in is no longer accepted (", detail) +
                               "): run `halvane-mcp login` again.");
}

}  // namespace halvane
