#include "platform/https_client.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <utility>

#include "platform/http_completion.hpp"
#include "platform/http_failures.hpp"
#include "platform/linux/curl_pool.hpp"
#include "platform/linux/curl_transfer.hpp"
#include "platform/linux/pem_bundle.hpp"

namespace halvane {
class HttpsClient::Impl {
 public:
  Impl(TransferSettings settings, std::shared_ptr<CurlPool> pool)
      : settings_(std::move(settings)), pool_(std::move(pool)) {}

  [[nodiscard]] const TransferSettings& settings() const { return settings_; }
  [[nodiscard]] CurlEasy take_idle_handle() const { return pool_->take_idle_handle(); }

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
    const asio::any_io_executor executor = asio::get_associated_executor(handler);
    transfer->done = completion_for(std::move(handler));
    pool_->submit(std::move(transfer), executor);
  }

 private:
  TransferSettings settings_;
  std::shared_ptr<CurlPool> pool_;
  std::atomic<std::uint64_t> next_id_{1};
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

}  // namespace halvane
