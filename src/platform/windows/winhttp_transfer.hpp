#pragma once
// One request as WinHTTP runs it, through its redirects: the state machine
// that maps WinHTTP's status callbacks onto the portable HTTP core (the
// answer's header blocks, the send-once rule, the redirect rule, the body's
// growth and the failure texts). The client (https_client.cpp) starts
// transfers and hooks them to the awaiting coroutine.
#include <windows.h>
#include <winhttp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/answer_headers.hpp"
#include "platform/http_completion.hpp"
#include "platform/https_client.hpp"
#include "platform/secret_string.hpp"
#include "platform/windows/trust_anchors.hpp"

namespace halvane {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kReadChunk = 16384;

// Why the transport itself stopped a transfer, when it did.
enum class WinHttpStop {
  kNone,
  kNotSentAgain,  // WinHTTP was about to send a request again that got no answer
  kOtherOrigin,   // a redirect led a request that must stay in its origin elsewhere
  kNotHttps,      // a redirect led to an address that is not https
  kTooManyRedirects,
  kTooLarge,   // the body passed the client's limit
  kUntrusted,  // the server's chain does not end at the certificate file's anchors
  kFailed,     // a WinHTTP call failed; the text given with it says which and why
  kCancelled,
  kProxyRefused,  // the proxy answered the CONNECT with 407, which WinHTTP hands over as an answer
};

struct InternetClose {
  void operator()(void* handle) const noexcept { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetClose>;

// What every transfer of one client shares: its WinHTTP session, the
// certificate file's anchors (none: the system's store) and its settings.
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

// One request as WinHTTP runs it, through its redirects. It owns itself
// (`self`) from start until its result is delivered and WinHTTP has closed
// every handle it opened; WinHTTP's callbacks reach it through the handles'
// context value. Every step takes `lock`: callbacks come on WinHTTP's
// threads, cancellation on any thread.
struct WinHttpTransfer {
  WinHttpTransfer() = default;
  WinHttpTransfer(const WinHttpTransfer&) = delete;
  WinHttpTransfer& operator=(const WinHttpTransfer&) = delete;
  ~WinHttpTransfer() {
    for (auto& header : request.headers) {
      wipe_string(header.name);
      wipe_string(header.value);
    }
    wipe_string(answer.response().body);
  }

  std::shared_ptr<HttpsClient::Impl> client;
  std::shared_ptr<WinHttpTransfer> self;
  HttpRequest request;
  std::string url;     // where the current request goes
  std::string method;  // a POST turned GET by a 301, 302 or 303 sends no body
  bool with_body = false;
  int redirects = 0;
  AnswerHeaders answer;
  WinHttpStop stop = WinHttpStop::kNone;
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
void locked(WinHttpTransfer& t, Step step) {
  std::shared_ptr<WinHttpTransfer> release;
  {
    const std::lock_guard guard(t.lock);
    ++t.depth;
    step();
    --t.depth;
    if (t.depth == 0 && t.completed && t.open_handles == 0) release = std::move(t.self);
  }
}

// Opens the connection and request for `t.url` and sends it; under `locked`.
void open_and_send(WinHttpTransfer& t);

// Ends the transfer at once for `why` (a cancellation); under `locked`.
void stop_transfer(WinHttpTransfer& t, WinHttpStop why);

// The session's status callback: every transfer's events come through it.
void CALLBACK on_winhttp_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD info_length) noexcept;

}  // namespace halvane
