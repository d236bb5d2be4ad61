#pragma once
// The client of the password sign-in service: the password and refresh
// grants and the end of a session, each with the publishable key in "apikey".
#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https_client.hpp"
#include "platform/secret_string.hpp"
#include "platform/trust_bundle.hpp"
#include "signin/signin_answer.hpp"

namespace halvane {

class SignInClient {
 public:
  // Builds the HTTPS client (20 s per request) first, then applies the
  // sign-in address rule; gives the first failure's message ("builder
  // error", "the sign-in service must be reached over https", ...).
  [[nodiscard]] static std::expected<SignInClient, std::string> make(
      std::string_view address, std::string_view publishable_key,
      const std::optional<TrustBundle>& bundle);

  // The same over an HTTPS client from build_transport, whose connections
  // (and connection pool) every client made from it shares.
  [[nodiscard]] static std::expected<SignInClient, std::string> make(
      std::string_view address, std::string_view publishable_key, HttpsClient transport);
  [[nodiscard]] static std::expected<HttpsClient, std::string> build_transport(
      const std::optional<TrustBundle>& bundle);

  // Requests may run from any executor, several at a time. The arguments
  // must outlive the awaitable.
  [[nodiscard]] asio::awaitable<std::expected<SignInSession, SignInError>> password(
      std::string_view email, std::string_view password) const;
  [[nodiscard]] asio::awaitable<std::expected<SignInSession, SignInError>> refresh(
      std::string_view refresh_token) const;
  [[nodiscard]] asio::awaitable<std::expected<void, SignInError>> end_session(
      std::string_view access_token) const;

  // POST {base}/token?grant_type={grant_type} with the JSON body as given.
  [[nodiscard]] asio::awaitable<std::expected<SignInSession, SignInError>> token_request(
      std::string_view grant_type, const SecretString& body) const;

 private:
  SignInClient(std::string base, std::string key, HttpsClient client)
      : base_(std::move(base)), key_(std::move(key)), client_(std::move(client)) {}

  std::string base_;
  std::string key_;
  HttpsClient client_;
};

}  // namespace halvane
