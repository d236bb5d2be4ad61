/*
 * Builds the form bodies of the two grants and carries one to the issuer as a single signed
 * request, whose answer becomes a GrantOutcome. Endpoint and nonce live in the caller's
 * IssuerFields, so that one request can pass them on to the next.
 */
#include "tokens/token_grant.hpp"

#include "base/failures.hpp"
#include "base/form_encoding.hpp"
#include "tokens/form_post.hpp"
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

  ProofSigner signer{party.key, std::nullopt, party.clock.now_seconds()};
  if (fields.nonce) signer.nonce = *fields.nonce;
  auto sent = co_await send_form_with_proof(party.client, kIssuerClient, std::move(*endpoint), form,
                                            signer);
  // Failure comes in two layers: the outer one is a proof that could not be made, the inner one a
  // failed HTTPS exchange.
  if (!sent) co_return issuer_proof_failed(std::move(sent.error()));
  FormAnswer& answer = *sent;
  // An error after the issuer had begun to answer goes on with the partial response, which is
  // still read and wiped below.
  if (!answer && !answer.error().answered) {
    co_return issuer_unreachable(answer.error().message);
  }
  HttpResponse& response = answer ? *answer : answer.error().partial;
  auto outcome = read_grant_answer(response, answer.has_value(), signer.time, fields.nonce);
  // The answer holds the seat token.
  wipe_string(response.body);
  co_return outcome;
}

}  // namespace halvane
