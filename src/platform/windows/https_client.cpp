#include "platform/https_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/answer_headers.hpp"
#include "platform/http_completion.hpp"
#include "platform/http_failures.hpp"
#include "platform/http_rules.hpp"
#include "platform/secret_string.hpp"
#include "platform/url_origin.hpp"
#include "platform/windows/trust_anchors.hpp"
#include "platform/windows/url_reference.hpp"
#include "platform/windows/windows_error.hpp"
#include "platform/windows/winhttp_error.hpp"
#include "platform/windows/wiped_wide.hpp"

namespace halvane {

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kReadChunk = 16384;

// Why the transport itself stopped a transfer, when it did.
enum class Stop {
  kNone,
  kNotSentAgain,  // WinHTTP was about to send a request again that got no answer
  kOtherOrigin,   // a redirect led a request that must stay in its origin elsewhere
  kNotHttps,      // a redirect led to an address that is not https
  kTooManyRedirects,
  kTooLarge,   // the body passed the client's limit
  kUntrusted,  // the server's chain does not end at the certificate file's anchors
  kFailed,     // a WinHTTP call failed; `failure_text` says which and why
  kCancelled,
  kProxyRefused,  // the proxy answered the CONNECT with 407, which WinHTTP hands over as an answer
};

struct InternetClose {
  void operator()(void* handle) const noexcept { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetClose>;

}  // namespace

class HttpsClient::Impl {
 public:
  Impl(InternetHandle session, std::shared_ptr<TrustAnchors> anchors, Options options)
      : session_(std::move(session)), anchors_(std::move(anchors)), options_(options) {}

  [[nodiscard]] HINTERNET session() const { return session_.get(); }
  [[nodiscard]] const TrustAnchors* anchors() const { return anchors_.get(); }
  [[nodiscard]] const Options& options() const { return options_; }

 private:
  InternetHandle session_;
  std::shared_ptr<TrustAnchors> anchors_;
  Options options_;
};

namespace {

// One request as WinHTTP runs it, through its redirects. It owns itself
// (`self`) from start until its result is delivered and WinHTTP has closed
// every handle it opened; WinHTTP's callbacks reach it through the handles'
// context value. Every step takes `lock`: callbacks come on WinHTTP's
// threads, cancellation on any thread.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    for (auto& header : request.headers) {
      wipe_string(header.name);
      wipe_string(header.value);
    }
    wipe_string(answer.response().body);
  }

  std::shared_ptr<HttpsClient::Impl> client;
  std::shared_ptr<Transfer> self;
  HttpRequest request;
  std::string url;     // where the current request goes
  std::string method;  // a POST turned GET by a 301, 302 or 303 sends no body
  bool with_body = false;
  int redirects = 0;
  AnswerHeaders answer;
  Stop stop = Stop::kNone;
  std::string failure_text;
  std::wstring host;
  std::recursive_mutex lock;
  HINTERNET connection = nullptr;
  HINTERNET handle = nullptr;
  int open_handles = 0;  // handles whose closing WinHTTP has not reported yet
  int depth = 0;         // nested locked() frames on the thread that holds `lock`
  bool completed = false;
  std::array<char, kReadChunk> chunk{};
  HttpCompletion done;
};

// Runs `step` under the transfer's lock. WinHTTP may call back on the same
// thread from inside a call made here, so the lock is recursive, and the
// transfer lets go of itself only when the outermost frame ends: once its
// result is out and WinHTTP has reported every handle closed.
template <typename Step>
void locked(Transfer& t, Step step) {
  std::shared_ptr<Transfer> release;
  {
    const std::lock_guard guard(t.lock);
    ++t.depth;
    step();
    --t.depth;
    if (t.depth == 0 && t.completed && t.open_handles == 0) release = std::move(t.self);
  }
}

void close_handles(Transfer& t) {
  // Closing ends any operation under way and drops the connection; WinHTTP
  // reports each closing through the callback, which counts them down.
  if (t.handle != nullptr) ::WinHttpCloseHandle(std::exchange(t.handle, nullptr));
  if (t.connection != nullptr) ::WinHttpCloseHandle(std::exchange(t.connection, nullptr));
}

// Delivers the result once; later callbacks of the closed handles find the
// transfer completed and only count the closings.
void complete(Transfer& t, HttpResult result) {
  if (t.completed) return;
  t.completed = true;
  auto done = std::move(t.done);
  close_handles(t);
  done(std::move(result));
}

HttpFailure failure_for(Transfer& t, Stop why, std::string text) {
  switch (why) {
    case Stop::kNotSentAgain:
      return not_sent_again_failure();
    case Stop::kOtherOrigin:
      return other_origin_failure();
    case Stop::kNotHttps:
      return not_https_failure();
    case Stop::kTooManyRedirects:
      return too_many_redirects_failure(kMaxRedirects);
    case Stop::kTooLarge:
      return too_large_failure(t.client->options().max_body_bytes, t.answer);
    case Stop::kUntrusted:
      return untrusted_failure(text);
    case Stop::kCancelled:
      return cancelled_failure(t.answer);
    case Stop::kProxyRefused:
      return proxy_refused_failure(407);
    case Stop::kFailed:
    case Stop::kNone:
      break;
  }
  return transport_failure(std::move(text), t.answer);
}

void fail(Transfer& t, Stop why, std::string text = {}) {
  if (t.completed) return;
  t.stop = why;
  complete(t, std::unexpected(failure_for(t, why, std::move(text))));
}

void set_context(Transfer& t, HINTERNET handle) {
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&t);
  ::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  ++t.open_handles;
}

// Every copy of a header line, the joined one too, is wiped: it may hold a
// bearer token or a proof.
std::expected<void, std::string> add_headers(Transfer& t) {
  for (const auto& header : t.request.headers) {
    std::string joined;
    joined.reserve(header.name.size() + 2 + header.value.size());
    joined.append(header.name).append(": ").append(header.value);
    WipedWide line;
    auto wide = to_utf16(joined);
    wipe_string(joined);
    if (!wide) return std::unexpected(invalid_header_failure().message);
    line.text = std::move(*wide);
    if (::WinHttpAddRequestHeaders(t.handle, line.text.c_str(),
                                   static_cast<DWORD>(line.text.size()),
                                   WINHTTP_ADDREQ_FLAG_ADD) == 0) {
      return std::unexpected(winhttp_error_text(::GetLastError()));
    }
  }
  return {};
}

// Opens the connection and request for `t.url` and sends it.
void open_and_send(Transfer& t) {
  auto origin = url_origin(t.url);
  if (!origin) return fail(t, Stop::kFailed, invalid_address_failure().message);
  if (origin->scheme != "https") return fail(t, Stop::kNotHttps);
  auto wide_url = to_utf16(t.url);
  if (!wide_url) return fail(t, Stop::kFailed, invalid_address_failure().message);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (::WinHttpCrackUrl(wide_url->c_str(), static_cast<DWORD>(wide_url->size()), 0, &parts) == 0) {
    return fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
  }
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment stays with the client; the query goes to the server.
  std::wstring_view extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));
  path.append(extra);
  if (path.empty()) path = L"/";

  t.connection = ::WinHttpConnect(t.client->session(), t.host.c_str(), parts.nPort, 0);
  if (t.connection == nullptr) return fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
  set_context(t, t.connection);
  auto method = to_utf16(t.method);
  // No version: HTTP/1.1. No referrer and no accepted types: only the
  // headers the caller names go out, with Host and Content-Length.
  t.handle =
      ::WinHttpOpenRequest(t.connection, method ? method->c_str() : L"GET", path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (t.handle == nullptr) return fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
  set_context(t, t.handle);

  // Redirects are followed here, where their scheme, origin and count are
  // checked before anything goes where they lead.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (::WinHttpSetOption(t.handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ==
      0) {
    return fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
  }
  if (t.client->anchors() != nullptr) {
    // The chain and the name are checked by TrustAnchors::verify against the
    // certificate file's anchors alone, before the request is sent: WinHTTP's
    // own check, against the system's store, lets through only the two
    // faults that check decides better (an authority the system does not
    // know; an address matched with the certificate's iPAddress names).
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (::WinHttpSetOption(t.handle, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security) ==
        0) {
      return fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
    }
  }
  const auto& options = t.client->options();
  const int connect_ms = static_cast<int>(options.connect_timeout.count());
  const int total_ms = static_cast<int>(options.total_timeout.count());
  ::WinHttpSetTimeouts(t.handle, connect_ms, connect_ms, total_ms, total_ms);
  if (auto added = add_headers(t); !added) return fail(t, Stop::kFailed, added.error());

  const std::string_view body =
      t.with_body ? t.request.body.value_or(std::string_view{}) : std::string_view{};
  const bool sends_length = t.with_body || t.method != "GET";
  if (::WinHttpSendRequest(t.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                           body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                           static_cast<DWORD>(body.size()),
                           sends_length ? static_cast<DWORD>(body.size()) : 0,
                           reinterpret_cast<DWORD_PTR>(&t)) == 0) {
    return fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
  }
}

// WinHTTP hands over the final block whole (after any 1xx); it goes through
// the same reader as libcurl's lines, status line first.
void take_headers(Transfer& t) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(t.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (size == 0 ||
      ::WinHttpQueryHeaders(t.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &size, WINHTTP_NO_HEADER_INDEX) == 0) {
    raw.clear();
  }
  raw.resize(std::min(raw.size(), static_cast<std::size_t>(size / sizeof(wchar_t))));
  const std::string text = to_utf8(raw).value_or(std::string());
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    t.answer.take_line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }
  t.answer.take_line({});
}

void read_more(Transfer& t) {
  if (::WinHttpReadData(t.handle, t.chunk.data(), static_cast<DWORD>(t.chunk.size()), nullptr) ==
      0) {
    fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
  }
}

void on_headers(Transfer& t) {
  take_headers(t);
  const HttpResponse& response = t.answer.response();
  // Only a proxy sends 407; it is never the server's answer.
  if (response.status == 407) return fail(t, Stop::kProxyRefused);
  const auto location = response.values("location");
  if (is_followed_redirect(response.status) && !location.empty()) {
    if (++t.redirects > kMaxRedirects) return fail(t, Stop::kTooManyRedirects);
    std::string next = resolve_url_reference(t.url, location.front());
    const auto there = url_origin(next);
    if (!there || there->scheme != "https") return fail(t, Stop::kNotHttps);
    if (!may_redirect_to(t.request, there)) return fail(t, Stop::kOtherOrigin);
    // As browsers and libcurl do: 303 always, and 301 and 302 after a POST,
    // go on as a GET without the body; 307 and 308 repeat the request.
    const bool becomes_get =
        response.status == 303 ||
        (t.method == "POST" && response.status != 307 && response.status != 308);
    if (becomes_get) {
      t.method = "GET";
      t.with_body = false;
    }
    t.url = std::move(next);
    close_handles(t);
    t.answer.clear();
    return open_and_send(t);
  }
  read_more(t);
}

void on_read(Transfer& t, DWORD count) {
  if (count == 0) return complete(t, std::move(t.answer.response()));
  const bool appended = append_wiped(t.answer.response().body, {t.chunk.data(), count},
                                     t.client->options().max_body_bytes);
  ::SecureZeroMemory(t.chunk.data(), count);
  if (!appended) return fail(t, Stop::kTooLarge);
  read_more(t);
}

void on_sending(Transfer& t) {
  // The peer may have acted on a request whose connection closed unanswered:
  // only a GET is sent a second time.
  if (t.answer.awaiting_answer() && t.method != "GET") return fail(t, Stop::kNotSentAgain);
  t.answer.request_sent();
  const TrustAnchors* anchors = t.client->anchors();
  if (anchors == nullptr) return;
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (::WinHttpQueryOption(t.handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) == 0 ||
      server == nullptr) {
    return fail(t, Stop::kUntrusted, "the server's certificate is not available");
  }
  const std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)> owned(
      server, &::CertFreeCertificateContext);
  if (auto trusted = anchors->verify(server, t.host); !trusted) {
    return fail(t, Stop::kUntrusted, trusted.error());
  }
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD info_length) noexcept {
  if (context == 0) return;
  auto& t = *reinterpret_cast<Transfer*>(context);
  locked(t, [&] {
    try {
      switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
          --t.open_handles;
          break;
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
          if (!t.completed) on_sending(t);
          break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
          if (!t.completed && ::WinHttpReceiveResponse(t.handle, nullptr) == 0) {
            fail(t, Stop::kFailed, winhttp_error_text(::GetLastError()));
          }
          break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
          if (!t.completed) on_headers(t);
          break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
          if (!t.completed) on_read(t, info_length);
          break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
          if (t.completed) break;
          const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
          const DWORD error = result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
          // A request that went out and then lost its connection got no answer.
          const bool unanswered =
              t.answer.awaiting_answer() && (error == ERROR_WINHTTP_CONNECTION_ERROR ||
                                             error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
          if (unanswered) {
            fail(t, Stop::kNotSentAgain);
          } else {
            fail(t, Stop::kFailed, winhttp_error_text(error));
          }
          break;
        }
        default:
          break;
      }
    } catch (...) {
      fail(t, Stop::kFailed, out_of_memory_failure().message);
    }
  });
}

}  // namespace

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
  if (::WinHttpSetStatusCallback(session.get(), &on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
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
void start_transfer(Handler handler, std::shared_ptr<Transfer> transfer) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
      if (auto alive = weak.lock()) locked(*alive, [&] { fail(*alive, Stop::kCancelled); });
    });
  }
  transfer->done = completion_for(std::move(handler));
  Transfer& t = *transfer;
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
  auto transfer = std::make_shared<Transfer>();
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
                               [](auto handler, std::shared_ptr<Transfer> t) {
                                 start_transfer(std::move(handler), std::move(t));
                               },
                               asio::use_awaitable, std::move(transfer)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(timed_out_failure(total));
}

}  // namespace halvane
