#include "platform/https_client.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/connection_ahead.hpp"
#include "platform/curl_pool.hpp"
#include "platform/curl_transfer.hpp"
#include "platform/pem_bundle.hpp"
#include "platform/url_origin.hpp"

namespace halvane {
namespace {

// CURLOPT_CONNECT_ONLY's value, in deps/libcurl-patches/connection-ahead.patch,
// for a connection that goes back to the pool once open.
constexpr long kConnectAndKeep = 3;

}  // namespace

class HttpsClient::Impl {
 public:
  Impl(TransferSettings settings, std::shared_ptr<CurlPool> pool)
      : settings_(std::move(settings)), pool_(std::move(pool)) {}

  [[nodiscard]] const TransferSettings& settings() const { return settings_; }
  [[nodiscard]] CurlEasy take_idle_handle() const { return pool_->take_idle_handle(); }

  void keep_ahead(std::shared_ptr<ConnectionAhead> ahead) {
    std::lock_guard lock(ahead_mutex_);
    ahead_ = std::move(ahead);
    has_ahead_.store(ahead_ != nullptr, std::memory_order_release);
  }

  // The connection opened ahead for `url`'s origin, for the first request
  // there only. One atomic load while none is kept: no address is parsed on
  // the way of every request.
  [[nodiscard]] std::shared_ptr<ConnectionAhead> claim_ahead(std::string_view url) {
    if (!has_ahead_.load(std::memory_order_acquire)) return nullptr;
    const auto origin = url_origin(url);
    std::lock_guard lock(ahead_mutex_);
    if (!ahead_ || !origin || !ahead_->claim(*origin)) return nullptr;
    has_ahead_.store(false, std::memory_order_release);
    return std::exchange(ahead_, nullptr);
  }

  // Hooks the transfer to the awaiting coroutine: completion is posted to the
  // handler's executor, and a cancellation (from any thread) reaches the pool.
  template <typename Handler>
  void start(Handler handler, std::unique_ptr<CurlTransfer> transfer) {
    transfer->id = next_id_.fetch_add(1, std::memory_order_relaxed);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Never cleared: after completion the id is unknown to the pool and the
      // call does nothing, which is safer than racing a concurrent emit.
      slot.assign([pool = std::weak_ptr<CurlPool>(pool_), flag = transfer->cancelled,
                   id = transfer->id](asio::cancellation_type) {
        flag->store(true);
        if (auto alive = pool.lock()) alive->cancel(id);
      });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    const asio::any_io_executor executor = work.get_executor();
    transfer->done = [h = std::move(handler), work = std::move(work)](HttpResult result) mutable {
      asio::post(work.get_executor(), [h = std::move(h), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
      // Released only once post() has returned: post signals the executor
      // after queueing, and without outstanding work its owner could finish
      // and destroy it in between.
      work.reset();
    };
    pool_->submit(std::move(transfer), executor);
  }

  void open(std::unique_ptr<CurlTransfer> transfer, std::shared_ptr<ConnectionAhead> ahead,
            const asio::any_io_executor& executor) {
    transfer->id = next_id_.fetch_add(1, std::memory_order_relaxed);
    transfer->done = [ahead = std::move(ahead)](HttpResult result) {
      ahead->settle(result ? std::nullopt : std::optional<HttpFailure>(std::move(result.error())));
    };
    pool_->submit(std::move(transfer), executor);
  }

 private:
  TransferSettings settings_;
  std::shared_ptr<CurlPool> pool_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex ahead_mutex_;
  std::shared_ptr<ConnectionAhead> ahead_;  // guarded by ahead_mutex_
  std::atomic<bool> has_ahead_{false};
};

std::expected<HttpsClient, std::string> HttpsClient::build(const std::optional<TrustBundle>& bundle,
                                                           Options options) {
  TransferSettings settings{options.total_timeout, options.connect_timeout, std::nullopt,
                            options.max_body_bytes};
  if (bundle) {
    auto certificates = read_pem_certificates(bundle->pem);
    if (!certificates) return std::unexpected(certificates.error());
    settings.anchors_pem = std::move(certificates->pem);
  }
  auto pool = CurlPool::start();
  if (!pool) return std::unexpected(pool.error());
  return HttpsClient(std::make_shared<Impl>(std::move(settings), std::move(*pool)));
}

asio::awaitable<std::expected<HttpResponse, HttpFailure>> HttpsClient::send(
    HttpRequest request) const {
  // A copy of the handle in the frame keeps the pool alive across the wait,
  // even if the client object this was called on goes away meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  if (auto ahead = impl->claim_ahead(request.url)) {
    auto failure = co_await ahead->opened();
    if (failure) co_return std::unexpected(std::move(*failure));
  }
  auto transfer = prepare_transfer(std::move(request), impl->settings(), impl->take_idle_handle());
  if (!transfer) co_return std::unexpected(HttpFailure{transfer.error(), false, {}});
  // The initiation holds a plain pointer (the frame's handle keeps it alive):
  // g++ 12 may destroy temporaries of a co_await expression twice, so nothing
  // with a destructor is captured there.
  Impl* raw = impl.get();
  HttpResult result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(HttpResult)>(
          [raw](auto handler, std::unique_ptr<CurlTransfer> t) {
            raw->start(std::move(handler), std::move(t));
          },
          asio::use_awaitable, std::move(*transfer));
  co_return result;
}

void HttpsClient::open_ahead(std::string_view url, const asio::any_io_executor& executor) const {
  auto origin = url_origin(url);
  if (!origin) return;
  auto transfer =
      prepare_transfer(HttpRequest{"GET", std::string(url), {}, std::nullopt}, impl_->settings());
  if (!transfer) return;
  (*transfer)->connection_only = true;
  // A libcurl built without the patch that keeps such a connection for the
  // next transfer refuses the value: there is then nothing to open ahead.
  if (curl_easy_setopt((*transfer)->easy.get(), CURLOPT_CONNECT_ONLY, kConnectAndKeep) !=
      CURLE_OK) {
    return;
  }
  auto ahead = std::make_shared<ConnectionAhead>(std::move(*origin), executor);
  impl_->keep_ahead(ahead);
  impl_->open(std::move(*transfer), std::move(ahead), executor);
}

}  // namespace halvane
