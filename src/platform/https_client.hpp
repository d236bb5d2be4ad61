#pragma once
// The program's only HTTP code: an https-only client on libcurl's multi
// interface, bridged to Asio awaitables. One client per endpoint; copies share
// one connection pool. Many requests may be in flight on one client at once,
// from any thread.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trust_bundle.hpp"

namespace halvane {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Which redirects a request follows (at most 10 in a row, https only).
enum class RedirectPolicy {
  kFollow,  // to any address
  // Only to the request's own scheme, host and port: for a body that holds a
  // credential.
  kSameOrigin,
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  // Sent in this order. A POST that names no Content-Type is sent without one.
  std::vector<HttpHeader> headers;
  // The body is not copied: the caller keeps the bytes alive until the
  // request's awaitable completes (and wipes them afterwards if secret).
  std::optional<std::string_view> body;
  RedirectPolicy redirects = RedirectPolicy::kFollow;
};

constexpr std::size_t mebibytes(std::size_t count) {
  return count << 20;
}

struct HttpResponse {
  std::uint16_t status = 0;
  // Headers of the final answer (after redirects), in arrival order, names as
  // sent by the peer.
  std::vector<HttpHeader> headers;
  // Answers of the issuer and the sign-in service carry tokens: a caller that
  // reads secrets from the body moves it into a SecretString or wipes it. The
  // client itself leaves no stray copy behind while the body grows.
  std::string body;

  // Every value of the header with this name (ASCII case-insensitive), in
  // arrival order.
  [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;
};

struct HttpFailure {
  // libcurl's one-line description, without the address.
  std::string message;
  // True when the status line and headers arrived and the body then failed;
  // `partial` then holds the status and headers.
  bool answered = false;
  HttpResponse partial;
};

class HttpsClient {
 public:
  struct Options {
    std::chrono::milliseconds total_timeout{std::chrono::seconds(20)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // A body that grows past this is cut off at once: the request fails as
    // answered, with "the answer is larger than {limit}".
    std::size_t max_body_bytes = mebibytes(1);
  };

  // With a bundle, its CERTIFICATE blocks are the only trust anchors; a block
  // OpenSSL cannot parse gives "builder error".
  [[nodiscard]] static std::expected<HttpsClient, std::string> build(
      const std::optional<TrustBundle>& bundle, Options options);

  // Completes on the awaiting coroutine's executor (any executor; the client
  // runs its transfers on a strand of the context that first sent on it,
  // which must outlive the client). Honours per-operation
  // cancellation: a cancelled request is removed from the pool at once, its
  // connection closed, and completes with an HttpFailure whose message is
  // "cancelled". Only https addresses are requested, redirects included; a
  // header name or value holding CR, LF or NUL fails with "invalid request
  // header" before anything is sent. A request other than a GET is sent once:
  // when its connection closes before any answer, it fails with "the
  // connection closed before any answer came". A redirect its policy forbids
  // fails with "redirected to another origin" before anything goes there.
  // Every copy of the request's headers, and a body not handed over, is wiped.
  [[nodiscard]] asio::awaitable<std::expected<HttpResponse, HttpFailure>> send(
      HttpRequest request) const;

  class Impl;

 private:
  explicit HttpsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Built with the total time-out in whole seconds and a limit on answers, as
// every endpoint's client is.
[[nodiscard]] std::expected<HttpsClient, std::string> build_https_client(
    const std::optional<TrustBundle>& bundle, std::chrono::seconds total_timeout,
    std::size_t max_body_bytes);

}  // namespace halvane
