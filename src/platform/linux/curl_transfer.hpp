#pragma once
// One request as libcurl runs it: the easy handle with the client's fixed
// settings, the buffers libcurl's callbacks fill, and the completion to call
// when it ends. Made on the caller's thread; from submission on it is touched
// only on the pool's strand.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/answer_headers.hpp"
#include "platform/http_completion.hpp"
#include "platform/https_client.hpp"
#include "platform/linux/curl_handles.hpp"

namespace halvane {

// What every transfer of one client shares.
struct TransferSettings {
  std::chrono::milliseconds total_timeout{};
  std::chrono::milliseconds connect_timeout{};
  // The bundle's certificates as PEM; absent means the system's trust store.
  std::optional<std::string> anchors_pem;
  std::size_t max_body_bytes = 0;
};

// Why the transport itself stopped a transfer, when it did.
enum class TransferStop {
  kNone,
  kNotSentAgain,  // libcurl was about to send a request again that got no answer
  kOtherOrigin,   // a redirect led a request that must stay in its origin elsewhere
  kTooLarge,      // the body passed the client's limit
  kOutOfMemory,   // a callback failed to allocate
};

// Wipes the request's headers and any body it still holds when destroyed, on
// every path: a completed transfer hands its body over first.
struct CurlTransfer {
  CurlTransfer() = default;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer();

  std::uint64_t id = 0;
  CurlEasy easy;
  CurlSlist header_list;
  HttpRequest request;
  AnswerHeaders answer;
  std::size_t max_body_bytes = 0;
  TransferStop stop = TransferStop::kNone;
  char error_text[CURL_ERROR_SIZE] = {};
  // Set by the cancellation handler, possibly before the pool's strand has
  // taken the transfer in.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Called once on the pool's strand, after the easy handle is released.
  HttpCompletion done;
};

// Sets up an easy handle for `request`: `reused` (reset to libcurl's defaults
// first) when given, else a new one. Fails without touching the network for a
// request that libcurl would send unsafely (a header with a line break). A
// request that libcurl would send a second time after its connection closed
// without an answer is stopped instead, unless it is a GET.
[[nodiscard]] std::expected<std::unique_ptr<CurlTransfer>, std::string> prepare_transfer(
    HttpRequest request, const TransferSettings& settings, CurlEasy reused = {});

// Whether the finished transfer's easy handle may serve another request. Not
// after a failure or a stop, and not when its body carried a credential (a
// request kept to its origin): libcurl's buffers in the handle would hold the
// answer, a token, until the handle is used again.
[[nodiscard]] bool may_reuse_handle(const CurlTransfer& transfer, CURLcode code);

// The outcome of a finished transfer; `code` is the result libcurl reported.
[[nodiscard]] HttpResult finish_transfer(CurlTransfer& transfer, CURLcode code);

// The failure of a transfer stopped by cancellation, status and headers kept
// when they had arrived.
[[nodiscard]] HttpFailure cancelled_transfer_failure(CurlTransfer& transfer);

}  // namespace halvane
