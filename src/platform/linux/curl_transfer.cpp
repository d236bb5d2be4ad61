#include "platform/linux/curl_transfer.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/http_failures.hpp"
#include "platform/http_rules.hpp"
#include "platform/secret_string.hpp"
#include "platform/url_origin.hpp"

namespace halvane {
namespace {

constexpr long kMaxAgeConnSeconds = 90;

// libcurl copies each request into a buffer of this size for TLS to send
// from, takes it anew for every transfer and, through the wiping allocator,
// wipes all of it when the transfer ends. Its default of 64 KiB made that
// wipe, and the page faults of touching it, a fifth of a forwarded call's
// CPU; a request larger than the buffer is sent in several pieces.
constexpr long kUploadBufferBytes = 16 * 1024;  // libcurl's least
// The same holds for the receive buffer, and every transfer in flight has
// one: at its default of 16 KiB, 64 calls in flight held a mebibyte in them.
// Answers are mostly far smaller; a large one only calls back more often.
constexpr long kReceiveBufferBytes = 4 * 1024;
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kMaxRedirects = 10;

// libcurl is C: nothing may unwind through it. A callback that throws (a
// failed allocation) ends its transfer with `failed` instead.
template <typename Result, typename Body>
Result guarded(CurlTransfer& t, Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    t.stop = TransferStop::kOutOfMemory;
    return failed;
  }
}

const char* effective_url(const CurlTransfer& t) {
  char* url = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

bool stays_home(const CurlTransfer& t, std::string_view url, std::string_view base = {}) {
  return may_redirect_to(t.request, url_origin(url, base));
}

// Checked when a redirect's header block ends, before libcurl connects to
// where it leads.
bool may_follow(const CurlTransfer& t) {
  const HttpResponse& response = t.answer.response();
  const auto location = response.values("location");
  if (response.status < 300 || response.status > 399 || location.empty()) return true;
  return stays_home(t, location.front(), effective_url(t));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<CurlTransfer*>(user);
  const std::size_t n = size * count;
  return guarded(t, std::size_t{0}, [&]() -> std::size_t {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t.answer.take_line(line);
    if (line.empty() && !may_follow(t)) {
      t.stop = TransferStop::kOtherOrigin;
      return 0;
    }
    return n;
  });
}

std::size_t announced_length(const CurlTransfer& t) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length <= 0) {
    return 0;
  }
  return static_cast<std::size_t>(length);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<CurlTransfer*>(user);
  const std::size_t n = size * count;
  return guarded(t, std::size_t{0}, [&]() -> std::size_t {
    std::string& body = t.answer.response().body;
    const std::size_t announced = body.empty() ? announced_length(t) : 0;
    if (!append_wiped(body, {data, n}, t.max_body_bytes, announced)) {
      t.stop = TransferStop::kTooLarge;
      return 0;
    }
    return n;
  });
}

// Called before every request libcurl sends on this transfer: the first, each
// followed redirect, and the copy libcurl sends on a new connection when a
// reused one closed before any answer. The peer may have acted on the lost
// request, so only a GET is sent again; anything else would replay its proof,
// its one-time code or its rotated token, or run a tool twice. The origin is
// checked once more against where libcurl actually resolved the redirect.
int on_prerequest(void* user, char*, char*, int, int) noexcept {
  auto& t = *static_cast<CurlTransfer*>(user);
  return guarded(t, int{CURL_PREREQFUNC_ABORT}, [&]() -> int {
    if (t.answer.awaiting_answer() && t.request.method != "GET") {
      t.stop = TransferStop::kNotSentAgain;
      return CURL_PREREQFUNC_ABORT;
    }
    if (!stays_home(t, effective_url(t))) {
      t.stop = TransferStop::kOtherOrigin;
      return CURL_PREREQFUNC_ABORT;
    }
    t.answer.request_sent();
    return CURL_PREREQFUNC_OK;
  });
}

bool is_content_type(std::string_view name) {
  constexpr std::string_view kName = "content-type";
  return std::ranges::equal(name, kName, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

bool append_line(CurlSlist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::expected<CurlSlist, std::string> make_header_list(const std::vector<HttpHeader>& headers) {
  CurlSlist list;
  std::string line;
  for (const auto& header : headers) {
    if (!is_header_safe(header)) return std::unexpected(invalid_header_failure().message);
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    line.assign(header.name).append(header.value.empty() ? ";" : ": ").append(header.value);
    const bool appended = append_line(list, line.c_str());
    wipe_string(line);
    if (!appended) return std::unexpected("out of memory");
  }
  // libcurl gives every POST a form Content-Type of its own; "Name:" drops it,
  // so a request sends exactly the headers its caller names.
  if (std::ranges::none_of(headers, [](const HttpHeader& h) { return is_content_type(h.name); }) &&
      !append_line(list, "Content-Type:")) {
    return std::unexpected("out of memory");
  }
  return list;
}

void set_method_and_body(CURL* easy, const HttpRequest& request) {
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method != "POST")
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  const std::string_view body = request.body.value_or(std::string_view{});
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Not COPYPOSTFIELDS: the caller keeps the bytes alive until completion.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
}

void set_fixed_options(CURL* easy, const TransferSettings& settings) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxAgeConnSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  // A proxy's reply to CONNECT is its own business, never part of the answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (settings.anchors_pem) {
    curl_blob blob{const_cast<char*>(settings.anchors_pem->data()), settings.anchors_pem->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Without these two cleared, libcurl would also load the system store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
}

// OpenSSL keeps the plaintext of received records (token answers) in its
// read buffer until later data overwrites it, and frees it as it is; this has
// it wiped once libcurl has taken it.
CURLcode on_ssl_context(CURL*, void* context, void*) noexcept {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(context), SSL_OP_CLEANSE_PLAINTEXT);
  return CURLE_OK;
}

void set_callbacks(CurlTransfer& t) {
  CURL* easy = t.easy.get();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
}

void erase_all(std::string& text, std::string_view part) {
  if (part.empty()) return;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

long proxy_reply(const CurlTransfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &status);
  return status;
}

bool through_tunnel(const CurlTransfer& t) {
  const long status = proxy_reply(t);
  return status >= 200 && status <= 299;
}

// libcurl's text for `code`, without any address of this transfer in it: the
// addresses may carry query parameters that are nobody else's business.
std::string failure_text(CurlTransfer& t, CURLcode code) {
  std::string text = t.error_text[0] != '\0' ? std::string(t.error_text) : curl_easy_strerror(code);
  char* effective = nullptr;
  char* redirect = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
  curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_URL, &redirect);
  for (const char* url : {t.request.url.c_str(), static_cast<const char*>(effective),
                          static_cast<const char*>(redirect)}) {
    if (url != nullptr) erase_all(text, url);
  }
  for (auto at = text.find("  "); at != std::string::npos; at = text.find("  ")) text.erase(at, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// The failure of a transfer libcurl ended: a tunnel the proxy would not open
// ended it before any request.
HttpFailure library_failure(CurlTransfer& t, CURLcode code) {
  if (const long status = proxy_reply(t); status != 0 && !through_tunnel(t)) {
    return proxy_refused_failure(status);
  }
  HttpFailure failure = transport_failure(failure_text(t, code), t.answer);
  return through_tunnel(t) ? through_proxy(std::move(failure)) : failure;
}

// The failure of a transfer the transport stopped itself.
HttpFailure stopped_failure(CurlTransfer& t) {
  switch (t.stop) {
    case TransferStop::kNotSentAgain:
      return through_tunnel(t) ? through_proxy(not_sent_again_failure()) : not_sent_again_failure();
    case TransferStop::kOtherOrigin:
      return other_origin_failure();
    case TransferStop::kTooLarge:
      return too_large_failure(t.max_body_bytes, t.answer);
    case TransferStop::kOutOfMemory:
    case TransferStop::kNone:
      break;
  }
  return out_of_memory_failure(t.answer);
}

}  // namespace

CurlTransfer::~CurlTransfer() {
  for (auto& header : request.headers) {
    wipe_string(header.name);
    wipe_string(header.value);
  }
  wipe_string(answer.response().body);
}

std::expected<std::unique_ptr<CurlTransfer>, std::string> prepare_transfer(
    HttpRequest request, const TransferSettings& settings, CurlEasy reused) {
  // Taken in first, so that the headers are wiped on every way out.
  auto t = std::make_unique<CurlTransfer>();
  t->request = std::move(request);
  t->max_body_bytes = settings.max_body_bytes;
  auto header_list = make_header_list(t->request.headers);
  if (!header_list) return std::unexpected(header_list.error());
  t->header_list = std::move(*header_list);
  if (reused) {
    // Back to libcurl's defaults: nothing of the last request's options is
    // left, while its buffers are kept rather than made again.
    curl_easy_reset(reused.get());
    t->easy = std::move(reused);
  } else {
    t->easy.reset(curl_easy_init());
  }
  if (!t->easy) return std::unexpected("out of memory");
  CURL* easy = t->easy.get();
  set_fixed_options(easy, settings);
  set_callbacks(*t);
  curl_easy_setopt(easy, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list.get());
  set_method_and_body(easy, t->request);
  return t;
}

HttpResult finish_transfer(CurlTransfer& t, CURLcode code) {
  if (code == CURLE_OK) return std::move(t.answer.response());
  if (t.stop != TransferStop::kNone) return std::unexpected(stopped_failure(t));
  return std::unexpected(library_failure(t, code));
}

bool may_reuse_handle(const CurlTransfer& t, CURLcode code) {
  return code == CURLE_OK && t.stop == TransferStop::kNone &&
         t.request.redirects == RedirectPolicy::kFollow;
}

HttpFailure cancelled_transfer_failure(CurlTransfer& t) {
  return cancelled_failure(t.answer);
}

}  // namespace halvane
