#include "tokens/revocation.hpp"

#include <cstdint>
#include <string>

#include "base/client_settings.hpp"
#include "base/form_encoding.hpp"
#include "tokens/form_post.hpp"

namespace halvane {

asio::awaitable<bool> revoke_refresh_token(const std::optional<TrustBundle>& bundle,
                                           std::string_view issuer, std::string_view client_id,
                                           std::string_view refresh_token) {
  auto client = build_client(bundle, kRevocationClient);
  if (!client) co_return false;
  // The agent is a public client, which names itself (RFC 7009 section 2.1):
  // a server that checks whose token it is refuses a revocation without
  // client_id. No DPoP proof goes with it: revocation is not a token request.
  const SecretString form = encode_form(
      {{"token", refresh_token}, {"token_type_hint", "refresh_token"}, {"client_id", client_id}});
  auto answer = co_await send_form(*client, kRevocationClient, std::string(issuer) + "/revoke",
                                   form, std::nullopt);
  // The status decides; a body that could not be read does not matter.
  const std::uint16_t status =
      answer ? answer->status : (answer.error().answered ? answer.error().partial.status : 0);
  co_return status >= 200 && status <= 299;
}

}  // namespace halvane
