/*
 * Builds the form bodies of two grants and sends such a form to the issuer as one POST with a
 * signed proof. The endpoint and the nonce live in the caller's fields, so a later request can use
 * what an earlier one left there. A failure before any answer comes back as an error in the
 * outcome.
 */
#include "tokens/token_grant.hpp"

#include "base/failures.hpp"
#include "base/form_encoding.hpp"
#include "device/dpop_proof.hpp"
#include "tokens/grant_answer.hpp"
#include "tokens/issuer_metadata.hpp"

namespace halvane {

SecretString exchange_form(std::string_view session_token, std::string_view seat_address) {
  return encode_form({
      {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
      {"subject_token", session_token},
      {"subject_token_type", "urn:ietf:params:oauth:token-type:access_token"},
      {"resource", seat_address},
  });
}

SecretString refresh_form(std::string_view refresh_token, std::string_view client_id) {
  return encode_form({
      {"grant_type", "refresh_token"},
      {"refresh_token", refresh_token},
      {"client_id", client_id},
  });
}

asio::awaitable<GrantOutcome> request_seat_token(GrantParty party, IssuerFields& fields,
                                                 SecretString form) {
  auto endpoint = co_await find_token_endpoint(party.issuer, party.client, fields.token_endpoint);
  if (!endpoint) co_return std::move(endpoint.error());

  // Read after the endpoint lookup, so that time spent waiting there does not age the proof. The
  // same value is used again when the answer is read.
  const std::uint64_t proof_time = party.clock.now_seconds();
  std::optional<std::string_view> nonce;
  if (fields.nonce) nonce = *fields.nonce;
  auto proof = sign_dpop_proof(party.key, "POST", *endpoint, std::nullopt, nonce, proof_time);
  if (!proof) co_return issuer_proof_failed(std::move(proof.error()));

  HttpRequest request{
      .method = "POST",
      .url = *endpoint,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"DPoP", std::move(*proof)}},
      .body = form.view(),
      .redirects = RedirectPolicy::SameOrigin,
  };
  auto answer = co_await party.client.send(std::move(request));
  // An error that did get an answer passes on: its partial response is read below, with
  // has_value() telling the reader that it came with an error.
  if (!answer && !answer.error().answered) {
    co_return issuer_unreachable(answer.error().message);
  }
  // A reference, so that the wipe below clears the response's own body and not a copy.
  HttpResponse& response = answer ? *answer : answer.error().partial;
  auto outcome = read_grant_answer(response, answer.has_value(), proof_time, fields.nonce);
  // The answer holds the seat token.
  wipe_string(response.body);
  co_return outcome;
}

}  // namespace halvane
