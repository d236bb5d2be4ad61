#include "platform/windows/winhttp_transfer.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/http_failures.hpp"
#include "platform/http_rules.hpp"
#include "platform/secret_string.hpp"
#include "platform/url_origin.hpp"
#include "platform/windows/url_reference.hpp"
#include "platform/windows/windows_error.hpp"
#include "platform/windows/winhttp_error.hpp"
#include "platform/windows/wiped_wide.hpp"

namespace halvane {
namespace {

void close_handles(WinHttpTransfer& t) {
  // Closing ends any operation under way and drops the connection; WinHTTP
  // reports each closing through the callback, which counts them down.
  if (t.handle != nullptr) ::WinHttpCloseHandle(std::exchange(t.handle, nullptr));
  if (t.connection != nullptr) ::WinHttpCloseHandle(std::exchange(t.connection, nullptr));
}

// Delivers the result once; later callbacks of the closed handles find the
// transfer completed and only count the closings.
void complete(WinHttpTransfer& t, HttpResult result) {
  if (t.completed) return;
  t.completed = true;
  auto done = std::move(t.done);
  close_handles(t);
  done(std::move(result));
}

HttpFailure failure_for(WinHttpTransfer& t, WinHttpStop why, std::string text) {
  switch (why) {
    case WinHttpStop::kNotSentAgain:
      return not_sent_again_failure();
    case WinHttpStop::kOtherOrigin:
      return other_origin_failure();
    case WinHttpStop::kNotHttps:
      return not_https_failure();
    case WinHttpStop::kTooManyRedirects:
      return too_many_redirects_failure(kMaxRedirects);
    case WinHttpStop::kTooLarge:
      return too_large_failure(t.client->options().max_body_bytes, t.answer);
    case WinHttpStop::kUntrusted:
      return untrusted_failure(text);
    case WinHttpStop::kCancelled:
      return cancelled_failure(t.answer);
    case WinHttpStop::kProxyRefused:
      return proxy_refused_failure(407);
    case WinHttpStop::kFailed:
    case WinHttpStop::kNone:
      break;
  }
  return transport_failure(std::move(text), t.answer);
}

void fail(WinHttpTransfer& t, WinHttpStop why, std::string text = {}) {
  if (t.completed) return;
  t.stop = why;
  complete(t, std::unexpected(failure_for(t, why, std::move(text))));
}

void set_context(WinHttpTransfer& t, HINTERNET handle) {
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&t);
  ::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  ++t.open_handles;
}

// Every copy of a header line, the joined one too, is wiped: it may hold a
// bearer token or a proof.
std::expected<void, std::string> add_headers(WinHttpTransfer& t) {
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

// WinHTTP hands over the final block whole (after any 1xx); it goes through
// the same reader as libcurl's lines, status line first.
void take_headers(WinHttpTransfer& t) {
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

void read_more(WinHttpTransfer& t) {
  if (::WinHttpReadData(t.handle, t.chunk.data(), static_cast<DWORD>(t.chunk.size()), nullptr) ==
      0) {
    fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
  }
}

void on_headers(WinHttpTransfer& t) {
  take_headers(t);
  const HttpResponse& response = t.answer.response();
  // Only a proxy sends 407; it is never the server's answer.
  if (response.status == 407) return fail(t, WinHttpStop::kProxyRefused);
  const auto location = response.values("location");
  if (is_followed_redirect(response.status) && !location.empty()) {
    if (++t.redirects > kMaxRedirects) return fail(t, WinHttpStop::kTooManyRedirects);
    std::string next = resolve_url_reference(t.url, location.front());
    const auto there = url_origin(next);
    if (!there || there->scheme != "https") return fail(t, WinHttpStop::kNotHttps);
    if (!may_redirect_to(t.request, there)) return fail(t, WinHttpStop::kOtherOrigin);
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

void on_read(WinHttpTransfer& t, DWORD count) {
  if (count == 0) return complete(t, std::move(t.answer.response()));
  const bool appended = append_wiped(t.answer.response().body, {t.chunk.data(), count},
                                     t.client->options().max_body_bytes);
  ::SecureZeroMemory(t.chunk.data(), count);
  if (!appended) return fail(t, WinHttpStop::kTooLarge);
  read_more(t);
}

void on_sending(WinHttpTransfer& t) {
  // The peer may have acted on a request whose connection closed unanswered:
  // only a GET is sent a second time.
  if (t.answer.awaiting_answer() && t.method != "GET") return fail(t, WinHttpStop::kNotSentAgain);
  t.answer.request_sent();
  const TrustAnchors* anchors = t.client->anchors();
  if (anchors == nullptr) return;
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (::WinHttpQueryOption(t.handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) == 0 ||
      server == nullptr) {
    return fail(t, WinHttpStop::kUntrusted, "the server's certificate is not available");
  }
  const std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)> owned(
      server, &::CertFreeCertificateContext);
  if (auto trusted = anchors->verify(server, t.host); !trusted) {
    return fail(t, WinHttpStop::kUntrusted, trusted.error());
  }
}

}  // namespace

void CALLBACK on_winhttp_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD info_length) noexcept {
  if (context == 0) return;
  auto& t = *reinterpret_cast<WinHttpTransfer*>(context);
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
            fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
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
            fail(t, WinHttpStop::kNotSentAgain);
          } else {
            fail(t, WinHttpStop::kFailed, winhttp_error_text(error));
          }
          break;
        }
        default:
          break;
      }
    } catch (...) {
      fail(t, WinHttpStop::kFailed, out_of_memory_failure().message);
    }
  });
}

void open_and_send(WinHttpTransfer& t) {
  auto origin = url_origin(t.url);
  if (!origin) return fail(t, WinHttpStop::kFailed, invalid_address_failure().message);
  if (origin->scheme != "https") return fail(t, WinHttpStop::kNotHttps);
  auto wide_url = to_utf16(t.url);
  if (!wide_url) return fail(t, WinHttpStop::kFailed, invalid_address_failure().message);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (::WinHttpCrackUrl(wide_url->c_str(), static_cast<DWORD>(wide_url->size()), 0, &parts) == 0) {
    return fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
  }
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment stays with the client; the query goes to the server.
  std::wstring_view extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));
  path.append(extra);
  if (path.empty()) path = L"/";

  t.connection = ::WinHttpConnect(t.client->session(), t.host.c_str(), parts.nPort, 0);
  if (t.connection == nullptr)
    return fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
  set_context(t, t.connection);
  auto method = to_utf16(t.method);
  // No version: HTTP/1.1. No referrer and no accepted types: only the
  // headers the caller names go out, with Host and Content-Length.
  t.handle =
      ::WinHttpOpenRequest(t.connection, method ? method->c_str() : L"GET", path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (t.handle == nullptr)
    return fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
  set_context(t, t.handle);

  // Redirects are followed here, where their scheme, origin and count are
  // checked before anything goes where they lead.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (::WinHttpSetOption(t.handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ==
      0) {
    return fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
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
      return fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
    }
  }
  const auto& options = t.client->options();
  const int connect_ms = static_cast<int>(options.connect_timeout.count());
  const int total_ms = static_cast<int>(options.total_timeout.count());
  ::WinHttpSetTimeouts(t.handle, connect_ms, connect_ms, total_ms, total_ms);
  if (auto added = add_headers(t); !added) return fail(t, WinHttpStop::kFailed, added.error());

  const std::string_view body =
      t.with_body ? t.request.body.value_or(std::string_view{}) : std::string_view{};
  const bool sends_length = t.with_body || t.method != "GET";
  if (::WinHttpSendRequest(t.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                           body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                           static_cast<DWORD>(body.size()),
                           sends_length ? static_cast<DWORD>(body.size()) : 0,
                           reinterpret_cast<DWORD_PTR>(&t)) == 0) {
    return fail(t, WinHttpStop::kFailed, winhttp_error_text(::GetLastError()));
  }
}

void stop_transfer(WinHttpTransfer& t, WinHttpStop why) {
  fail(t, why);
}

}  // namespace halvane
