/*
 * Sends the sign-in requests through one HTTPS client and turns each outcome into a session, plain
 * success or a SignInError. The password and refresh grants differ only in JSON body and grant
 * type and meet in token_request, while end_session builds its own request. The helpers sort an
 * outcome into a full answer, one that broke off after its status, and no answer; only the last is
 * reported with the transport's own message, the others are judged by status and body.
 */
#include "signin/signin_client.hpp"

#include "base/client_settings.hpp"
#include "base/endpoints.hpp"
#include "base/secret_json.hpp"

namespace halvane {

namespace {

// The answer's body, nothing when it could not be read to its end.
std::optional<std::string_view> body_of(const std::expected<HttpResponse, HttpFailure>& answer) {
  // The view points into `answer`, so it must be used before wipe_body and not outlive the answer.
  if (!answer) return std::nullopt;
  return answer->body;
}

// Once read, the body, which may hold tokens, is wiped.
void wipe_body(std::expected<HttpResponse, HttpFailure>& answer) noexcept {
  if (answer) wipe_string(answer->body);
}

// Meaningful only once no_answer has been ruled out. An answer that broke off after a 200 still
// gives 200 here but no body, so a token request reports that it carried no session.
std::uint16_t status_of(const std::expected<HttpResponse, HttpFailure>& answer) {
  return answer ? answer->status : answer.error().partial.status;
}

bool no_answer(const std::expected<HttpResponse, HttpFailure>& answer) {
  return !answer && !answer.error().answered;
}

}  // namespace

std::expected<SignInClient, std::string> SignInClient::make(
    std::string_view address, std::string_view publishable_key,
    const std::optional<TrustBundle>& bundle) {
  auto transport = build_transport(bundle);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return make(address, publishable_key, std::move(*transport));
}

// Both ways of making a client end here, so the address rule is applied whether or not the
// transport is shared.
std::expected<SignInClient, std::string> SignInClient::make(std::string_view address,
                                                            std::string_view publishable_key,
                                                            HttpsClient transport) {
  auto base = signin_base_address(address);
  if (!base) return std::unexpected(std::move(base.error()));
  return SignInClient(std::move(*base), std::string(publishable_key), std::move(transport));
}

std::expected<HttpsClient, std::string> SignInClient::build_transport(
    const std::optional<TrustBundle>& bundle) {
  return build_client(bundle, kSignInClient);
}

asio::awaitable<std::expected<SignInSession, SignInError>> SignInClient::password(
    std::string_view email, std::string_view password) const {
  // The body lives in this coroutine's frame, and token_request takes it by reference. Awaiting
  // here keeps it alive until the request is done; returning the inner awaitable directly would
  // destroy it first.
  const SecretString body = write_secret_json({{"email", email}, {"password", password}});
  co_return co_await token_request("password", body);
}

asio::awaitable<std::expected<SignInSession, SignInError>> SignInClient::refresh(
    std::string_view refresh_token) const {
  const SecretString body = write_secret_json({{"refresh_token", refresh_token}});
  co_return co_await token_request("refresh_token", body);
}

asio::awaitable<std::expected<SignInSession, SignInError>> SignInClient::token_request(
    std::string_view grant_type, const SecretString& body) const {
  // The request only views the body, so the caller's SecretString must stay alive until send
  // completes.
  HttpRequest request{
      .method = "POST",
      .url = base_ + "/token?grant_type=" + std::string(grant_type),
      .headers = {{"apikey", key_}, {"Content-Type", "application/json"}},
      .body = body.view(),
      .redirects = kSignInClient.redirects,
  };
  auto answer = co_await client_.send(std::move(request));
  if (no_answer(answer)) {
    co_return std::unexpected(
        SignInError{SignInError::Kind::kUnreachable, std::move(answer.error().message)});
  }
  // Parsing has to come before the wipe, since it reads the body through a view into the answer.
  auto session = read_sign_in_answer(status_of(answer), body_of(answer));
  wipe_body(answer);
  co_return session;
}

asio::awaitable<std::expected<void, SignInError>> SignInClient::end_session(
    std::string_view access_token) const {
  HttpRequest request{
      .method = "POST",
      .url = base_ + "/logout?scope=local",
      .headers = {{"apikey", key_}, {"Authorization", std::string("Bearer ").append(access_token)}},
      .body = std::nullopt,
  };
  auto answer = co_await client_.send(std::move(request));
  if (no_answer(answer)) {
    co_return std::unexpected(
        SignInError{SignInError::Kind::kUnreachable, std::move(answer.error().message)});
  }
  const std::uint16_t status = status_of(answer);
  // Success rests on the status alone: a 204, or a 200 whose body broke off, counts as ended.
  if (status >= 200 && status <= 299) co_return std::expected<void, SignInError>();
  // The refusal's detail is a string of its own, so it survives the wipe that follows.
  SignInError refusal = sign_in_refusal(status, body_of(answer));
  wipe_body(answer);
  co_return std::unexpected(std::move(refusal));
}

}  // namespace halvane
