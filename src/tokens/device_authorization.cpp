#include "tokens/device_authorization.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/client_settings.hpp"
#include "base/form_encoding.hpp"
#include "base/secret_json_reader.hpp"
#include "tokens/form_post.hpp"
#include "tokens/grant_answer.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::uint64_t kMaxLifetime = 1800;

// A body that broke off after the status line is an answer without JSON, to be
// judged by its step: the issuer was reached. The client keeps no partial body.
FormAnswer as_answer(FormAnswer sent) {
  if (sent || !sent.error().answered) return sent;
  return std::move(sent.error().partial);
}

std::string unreachable(const HttpFailure& failure) {
  return "the issuer could not be reached: " + failure.message;
}

// Whether the answer is a refusal that asks for a proof with a nonce.
bool demands_nonce(const HttpResponse& answer) {
  if (answer.status != 400) return false;
  auto read = read_secret_json(answer.body, {"error"});
  const SecretString* error = read ? read->text("error") : nullptr;
  return error != nullptr && error->view() == "use_dpop_nonce";
}

// One form POST with a fresh proof, as every request of the flow is sent,
// signed with the latest nonce; a nonce the answer brings replaces it.
asio::awaitable<std::expected<FormAnswer, std::string>> post_once(DeviceSignInParty& party,
                                                                  const std::string& url,
                                                                  const SecretString& form) {
  std::optional<std::string_view> nonce;
  if (party.nonce) nonce = *party.nonce;
  const ProofSigner signer{party.key, nonce, party.clock.now_seconds()};
  auto sent = co_await send_form_with_proof(party.client, kIssuerClient, url, form, signer);
  if (!sent) co_return Failure(std::move(sent.error()));
  FormAnswer answer = as_answer(std::move(*sent));
  if (answer) {
    if (auto brought = answer_nonce(*answer)) party.nonce = std::move(brought);
  }
  co_return answer;
}

// post_once, and once more with a fresh proof when the answer demands a
// nonce and brings a new one. A second demand in a row is the step's answer.
asio::awaitable<std::expected<FormAnswer, std::string>> post_form(DeviceSignInParty& party,
                                                                  const std::string& url,
                                                                  const SecretString& form) {
  const std::optional<std::string> before = party.nonce;
  auto sent = co_await post_once(party, url, form);
  if (!sent || !*sent || party.nonce == before || !demands_nonce(**sent)) co_return sent;
  co_return co_await post_once(party, url, form);
}

}  // namespace

asio::awaitable<std::expected<IssuerMetadata, std::string>> fetch_device_endpoints(
    const HttpsClient& client, const std::string& issuer) {
  auto answer = as_answer(co_await request_issuer_metadata(issuer, client));
  if (!answer) co_return Failure(unreachable(answer.error()));
  // The status is not looked at: a body that passes the checks is used.
  auto metadata = read_issuer_metadata(issuer, answer->body);
  if (!metadata) {
    co_return Failure(metadata.error() == MetadataFault::kNotJson
                          ? "the issuer's metadata is not JSON"
                          : "the issuer's metadata is for another issuer");
  }
  const std::pair<const char*, const std::string*> members[] = {
      {"device_authorization_endpoint", &metadata->device_authorization_endpoint},
      {"token_endpoint", &metadata->token_endpoint}};
  for (const auto& [member, value] : members) {
    if (!value->starts_with(issuer + "/")) {
      co_return Failure("the issuer at " + issuer + " does not offer device sign-in (" + member +
                        ")");
    }
  }
  co_return std::move(*metadata);
}

asio::awaitable<std::expected<DeviceCode, std::string>> ask_for_device_code(
    DeviceSignInParty& party, const IssuerMetadata& at, const std::string& fingerprint) {
  const SecretString form = encode_form({{"client_id", party.client_name},
                                         {"scope", "seat"},
                                         {"device_fingerprint", fingerprint},
                                         {"device_platform", "windows"}});
  auto sent = co_await post_form(party, at.device_authorization_endpoint, form);
  if (!sent) co_return Failure(std::move(sent.error()));
  if (!*sent) co_return Failure(unreachable(sent->error()));
  co_return read_device_code(std::move(**sent), std::string(party.client_name));
}

asio::awaitable<std::expected<Confirmed, std::string>> poll_until_confirmed(
    DeviceSignInParty& party, const IssuerMetadata& at, const DeviceCode& code) {
  const std::uint64_t lifetime = std::min(code.expires_in, kMaxLifetime);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t interval = code.interval;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(poll_wait(interval));
    co_await timer.async_wait(asio::use_awaitable);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (code_ran_out(static_cast<std::uint64_t>(elapsed.count()), interval, lifetime)) {
      co_return Failure("the code ran out before it was confirmed; run this again");
    }
    const SecretString form =
        encode_form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                     {"device_code", code.device_code.view()},
                     {"client_id", party.client_name}});
    auto sent = co_await post_form(party, at.token_endpoint, form);
    if (!sent) co_return Failure(std::move(sent.error()));
    PollStep step = judge_poll(std::move(*sent), interval);
    if (step.failure) co_return Failure(std::move(*step.failure));
    if (step.confirmed) co_return std::move(*step.confirmed);
    interval = *step.next_interval;
  }
}

}  // namespace halvane
