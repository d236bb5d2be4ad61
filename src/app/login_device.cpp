/*
 * Carries a device sign-in from the issuer's metadata to a saved record. run_login_device checks
 * the store and runs run_device_login, which fetches the endpoints, makes a key and a fingerprint,
 * asks for a code, shows it and polls until there is a result or a message. The same key signs
 * each form request and is then saved with the refresh token. The sign-in lock and the write come
 * last, after the confirmation.
 */
#include "app/login_device.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "app/command_runtime.hpp"
#include "app/device_answers.hpp"
#include "base/endpoints.hpp"
#include "base/form_encoding.hpp"
#include "base/json_text.hpp"
#include "base/saved_sign_in.hpp"
#include "device/device_fingerprint.hpp"
#include "device/device_key.hpp"
#include "device/dpop_proof.hpp"
#include "platform/clock.hpp"
#include "platform/https_client.hpp"
#include "platform/runtime.hpp"
#include "platform/sign_in_lock.hpp"
#include "platform/system_sign_in_store.hpp"
#include "tokens/issuer_metadata.hpp"

namespace halvane {
namespace {

using Failure = std::unexpected<std::string>;

// In seconds; it bounds the polling however long a lifetime the issuer grants.
constexpr std::uint64_t kMaxLifetime = 1800;

// A body that broke off after the status line is an answer without JSON, to be
// judged by its step: the issuer was reached. The client keeps no partial body.
std::expected<HttpResponse, HttpFailure> as_answer(std::expected<HttpResponse, HttpFailure> sent) {
  // Only a failure without any answer stays an error, which is why the callers can report what
  // remains as unreachable.
  if (sent || !sent.error().answered) return sent;
  return std::move(sent.error().partial);
}

std::string unreachable(const HttpFailure& failure) {
  return "the issuer could not be reached: " + failure.message;
}

// Both endpoints must lie under the issuer's own address.
asio::awaitable<std::expected<IssuerMetadata, std::string>> fetch_endpoints(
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
  // The pairs point into `metadata`, so it may be moved out only after the loop.
  const std::pair<const char*, const std::string*> members[] = {
      {"device_authorization_endpoint", &metadata->device_authorization_endpoint},
      {"token_endpoint", &metadata->token_endpoint}};
  for (const auto& [member, value] : members) {
    // The added slash ends the match at a path boundary: without it, an issuer ending in "id"
    // would accept an endpoint that goes on as "idea". An empty endpoint fails here too.
    if (!value->starts_with(issuer + "/")) {
      co_return Failure("the issuer at " + issuer + " does not offer device sign-in (" + member +
                        ")");
    }
  }
  co_return std::move(*metadata);
}

// One form POST with a fresh proof, as every request of the flow is sent.
asio::awaitable<std::expected<std::expected<HttpResponse, HttpFailure>, std::string>> post_form(
    const HttpsClient& client, const DeviceKey& key, const Clock& clock, const std::string& url,
    const SecretString& body) {
  // A DPoP proof names the method, the URL and the time, so one made for the code request would
  // not fit the token endpoint, and each poll signs its own.
  auto proof = sign_dpop_proof(key, "POST", url, std::nullopt, std::nullopt, clock.now_seconds());
  if (!proof) co_return Failure(std::move(proof.error()));
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.headers.push_back({"DPoP", std::move(*proof)});
  // The caller keeps `body` and awaits this coroutine, so the text outlives the send.
  request.body = body.view();
  request.redirects = RedirectPolicy::SameOrigin;
  auto sent = as_answer(co_await client.send(std::move(request)));
  // Two layers of result: the outer error means that no proof could be signed and nothing was
  // sent, the inner one that the issuer gave no answer.
  co_return sent;
}

// The fingerprint sent here is the one show_instructions prints, so that the person can compare it
// with the page.
asio::awaitable<std::expected<DeviceCode, std::string>> ask_for_code(
    const HttpsClient& client, const DeviceKey& key, const Clock& clock, const IssuerMetadata& at,
    const std::string& client_name, const std::string& fingerprint) {
  const SecretString form = encode_form({{"client_id", client_name},
                                         {"scope", "seat"},
                                         {"device_fingerprint", fingerprint},
                                         {"device_platform", "windows"}});
  auto sent = co_await post_form(client, key, clock, at.device_authorization_endpoint, form);
  if (!sent) co_return Failure(std::move(sent.error()));
  if (!*sent) co_return Failure(unreachable(sent->error()));
  co_return read_device_code(std::move(**sent), client_name);
}

void show_instructions(const DeviceLoginSettings& settings, const DeviceCode& code,
                       const std::string& fingerprint) {
  std::string text = "\nTo connect this agent, its person opens this link:\n\n    ";
  // The link and the code are the issuer's text, shown to a person.
  text += escape_control_characters(code.link);
  // The code is grouped before it is escaped, because show_user_code counts raw bytes and escaping
  // could change the length.
  text += "\n\nThe page shows the code " +
          escape_control_characters(show_user_code(code.user_code)) +
          " and this machine's fingerprint " + show_fingerprint(fingerprint) + ".\n";
  // Rounds up to whole minutes: 600 seconds give 659 / 60 = 10, and 601 give 660 / 60 = 11.
  text += "Read the code aloud on the onboarding call. It is good for " +
          std::to_string((code.expires_in + 59) / 60) + " minutes.\n";
  text += "Waiting for it to be confirmed\xE2\x80\xA6\n";
  // `show` must have been set by now, as the field starts out null. The whole text goes out in one
  // write.
  settings.show->write(text);
}

// Each round sleeps, checks the time left, sends one request and lets judge_poll decide. The loop
// ends only with a confirmed sign-in or a message.
asio::awaitable<std::expected<Confirmed, std::string>> poll_until_confirmed(
    const HttpsClient& client, const DeviceKey& key, const Clock& clock, const IssuerMetadata& at,
    const std::string& client_name, DeviceCode& code) {
  // A lifetime of 3600 becomes 1800 here, while 600 stays 600.
  const std::uint64_t lifetime = std::min(code.expires_in, kMaxLifetime);
  // Time counts from after the instructions were shown, on the steady clock, so a change of the
  // system time neither shortens nor stretches the wait.
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t interval = code.interval;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The first poll waits too, and later rounds use the interval that judge_poll last gave.
    timer.expires_after(poll_wait(interval));
    co_await timer.async_wait(asio::use_awaitable);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Checked after the sleep, so a poll whose wait began within the lifetime is still sent. With
    // an interval of 5 and a lifetime of 600, 605 elapsed seconds still poll and 606 end the flow.
    if (code_ran_out(static_cast<std::uint64_t>(elapsed.count()), interval, lifetime)) {
      co_return Failure("the code ran out before it was confirmed; run this again");
    }
    const SecretString form =
        encode_form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                     {"device_code", code.device_code.view()},
                     {"client_id", client_name}});
    auto sent = co_await post_form(client, key, clock, at.token_endpoint, form);
    // Only a proof that could not be signed ends the flow here; a request that got no answer goes
    // on to judge_poll.
    if (!sent) co_return Failure(std::move(sent.error()));
    PollStep step = judge_poll(std::move(*sent), interval);
    if (step.failure) co_return Failure(std::move(*step.failure));
    if (step.confirmed) co_return std::move(*step.confirmed);
    // Exactly one member of a PollStep is set, so with the other two empty this one holds a value.
    interval = *step.next_interval;
  }
}

}  // namespace

std::string show_user_code(std::string_view code) {
  // A fifth byte inside a multi-byte character cannot be split there.
  if (code.size() != 8 || (static_cast<unsigned char>(code[4]) & 0xC0u) == 0x80u) {
    // For example, if bytes four and five are 0xC3 0xA9, then 0xA9 & 0xC0 is 0x80 and the code is
    // returned unsplit. The length is tested first, so code[4] is not read in a shorter text.
    return std::string(code);
  }
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

asio::awaitable<std::expected<std::string, std::string>> run_device_login(
    DeviceLoginSettings settings, SignInStore& store, asio::thread_pool& blocking) {
  const SystemClock clock;
  auto issuer = device_issuer_address(settings.issuer);
  if (!issuer) co_return Failure(std::move(issuer.error()));
  auto client = build_https_client(settings.issuer_bundle, std::chrono::seconds(20), mebibytes(1));
  if (!client) co_return Failure(std::move(client.error()));
  auto endpoints = co_await fetch_endpoints(*client, *issuer);
  if (!endpoints) co_return Failure(std::move(endpoints.error()));
  // The key and the fingerprint are made before a code is asked for, so a local failure cannot
  // leave the person with a code that nobody polls for.
  auto key = generate_device_key();
  if (!key) co_return Failure(std::move(key.error()));
  auto fingerprint = make_device_fingerprint();
  if (!fingerprint) co_return Failure(std::move(fingerprint.error()));
  auto code =
      co_await ask_for_code(*client, **key, clock, *endpoints, settings.client, *fingerprint);
  if (!code) co_return Failure(std::move(code.error()));
  show_instructions(settings, *code, *fingerprint);
  auto confirmed =
      co_await poll_until_confirmed(*client, **key, clock, *endpoints, settings.client, *code);
  if (!confirmed) co_return Failure(std::move(confirmed.error()));
  // The private key is saved beside the token because the token was obtained with proofs signed by
  // it. The resource is copied, not moved, since it is also the return value.
  SavedSignIn saved{DeviceSignIn{*issuer, settings.client, confirmed->resource,
                                 std::move(confirmed->refresh_token), (*key)->pkcs8(),
                                 *fingerprint}};
  // A renewal elsewhere that loaded the earlier sign-in saves before this
  // write, never over it. Captured by reference only: see the g++ 12 rule in
  // platform/runtime.hpp.
  [[maybe_unused]] const auto held =
      co_await run_blocking(blocking, [&store] { return hold_sign_in_lock(store.lock_place()); });
  // The lock is taken only after the polling, so renewals elsewhere are not held up while the
  // person takes their time.
  auto written = co_await run_blocking(
      blocking, [&store, &saved] { return save_saved_sign_in(store, saved); });
  if (!written) co_return Failure(std::move(written.error()));
  co_return confirmed->resource;
}

CommandOutcome run_login_device(const ParsedOptions& options,
                                std::optional<TrustBundle> issuer_bundle, const Streams& streams) {
  auto store = open_system_sign_in_store();
  // Checked before the issuer is contacted, so that nobody confirms a sign-in that could not be
  // kept.
  if (auto usable = check_store_usable(*store); !usable)
    return std::unexpected(std::move(usable.error()));
  // Both options must be present, as the results of find are dereferenced untested.
  DeviceLoginSettings settings{std::string(*options.find("--issuer")),
                               std::string(*options.find("--client")), std::move(issuer_bundle),
                               &streams.err};
  auto ran = with_runtime([&](Runtime& runtime) {
    return run_device_login(std::move(settings), *store, runtime.blocking_pool());
  });
  // The first error is with_runtime's, the second the flow's own message.
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!*ran) return std::unexpected(std::move(ran->error()));
  streams.err.line("Confirmed. This agent is signed in for " + escape_control_characters(**ran) +
                   ". The refresh token and its key are in " + store->name() +
                   "; nothing was written anywhere else.");
  return ExitStatus::kSuccess;
}

}  // namespace halvane
