#include "platform/https_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "platform/http_completion.hpp"
#include "platform/http_failures.hpp"
#include "platform/http_rules.hpp"
#include "platform/secret_string.hpp"
#include "platform/windows/trust_anchors.hpp"
#include "platform/windows/winhttp_error.hpp"
#include "platform/windows/winhttp_transfer.hpp"

namespace halvane {

std::expected<HttpsClient, std::string> HttpsClient::build(const std::optional<TrustBundle>& bundle,
                                                           Options options) {
  std::shared_ptr<TrustAnchors> anchors;
  if (bundle) {
    auto read = TrustAnchors::from_pem(bundle->pem);
    if (!read) return std::unexpected(read.error());
    anchors = std::move(*read);
  }
  // No user agent: the caller's headers are all that is sent.
  InternetHandle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                       WINHTTP_FLAG_ASYNC));
  if (!session) return std::unexpected(winhttp_error_text(::GetLastError()));
  // TLS 1.2 and 1.3 only; no compression is asked for (WinHTTP asks for none
  // unless WINHTTP_OPTION_DECOMPRESSION is set), and HTTP/2 stays off.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof protocols) == 0) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
  }
  if (::WinHttpSetStatusCallback(session.get(), &on_winhttp_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return std::unexpected(winhttp_error_text(::GetLastError()));
  }
  return HttpsClient(std::make_shared<Impl>(std::move(session), std::move(anchors), options));
}

namespace {

// Hooks a transfer to the awaiting coroutine: the result is posted to the
// handler's executor, and a cancellation (from any thread) closes the
// transfer's handles at once.
template <typename Handler>
void start_transfer(Handler handler, std::shared_ptr<WinHttpTransfer> transfer) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<WinHttpTransfer>(transfer)](asio::cancellation_type) {
      if (auto alive = weak.lock())
        locked(*alive, [&] { stop_transfer(*alive, WinHttpStop::kCancelled); });
    });
  }
  transfer->done = completion_for(std::move(handler));
  WinHttpTransfer& t = *transfer;
  locked(t, [&] {
    t.self = std::move(transfer);
    open_and_send(t);
  });
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpFailure>> HttpsClient::send(
    HttpRequest request) const {
  using namespace asio::experimental::awaitable_operators;
  if (!std::ranges::all_of(request.headers, is_header_safe)) {
    for (auto& header : request.headers) {
      wipe_string(header.name);
      wipe_string(header.value);
    }
    co_return std::unexpected(invalid_header_failure());
  }
  auto transfer = std::make_shared<WinHttpTransfer>();
  transfer->client = impl_;
  transfer->request = std::move(request);
  transfer->url = transfer->request.url;
  transfer->method = transfer->request.method;
  transfer->with_body = transfer->request.body.has_value();
  const auto total = impl_->options().total_timeout;
  asio::steady_timer deadline(co_await asio::this_coro::executor, total);
  // Nothing with a destructor is captured in the co_await expression (the
  // g++ 12 rule of runtime.hpp): the transfer is an argument, moved in.
  auto outcome = co_await (asio::async_initiate<const asio::use_awaitable_t<>, void(HttpResult)>(
                               [](auto handler, std::shared_ptr<WinHttpTransfer> t) {
                                 start_transfer(std::move(handler), std::move(t));
                               },
                               asio::use_awaitable, std::move(transfer)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(timed_out_failure(total));
}

}  // namespace halvane
