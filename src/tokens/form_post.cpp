/*
 * Builds and sends the form POST, optionally carrying a signed proof. With a proof there are two
 * layers of failure: the outer error means signing failed and nothing went out, the inner one is
 * the client's own.
 */
#include "tokens/form_post.hpp"

#include <utility>

#include "device/dpop_proof.hpp"

namespace halvane {

asio::awaitable<FormAnswer> send_form(const HttpsClient& client, const ClientSettings& party,
                                      std::string url, const SecretString& form,
                                      std::optional<std::string> proof) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (proof) request.headers.push_back({"DPoP", std::move(*proof)});
  request.body = form.view();
  request.redirects = party.redirects;
  co_return co_await client.send(std::move(request));
}

asio::awaitable<std::expected<FormAnswer, std::string>> send_form_with_proof(
    const HttpsClient& client, const ClientSettings& party, std::string url,
    const SecretString& form, ProofSigner signer) {
  // Signing comes first because it reads `url`, which the send below moves away; both therefore
  // use the same address.
  auto proof = sign_dpop_proof(signer.key, "POST", url, std::nullopt, signer.nonce, signer.time);
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  co_return co_await send_form(client, party, std::move(url), form, std::move(*proof));
}

}  // namespace halvane
