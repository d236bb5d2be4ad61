#include "platform/curl_pool.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvane {

struct CurlPool::Shared {
  CurlMulti multi;
  std::mutex mutex;
  std::vector<std::unique_ptr<CurlTransfer>> arrivals;  // guarded by mutex
  std::vector<std::uint64_t> cancellations;             // guarded by mutex
  std::vector<CurlEasy> idle;                           // guarded by mutex
  bool stopping = false;                                // guarded by mutex
};

namespace {

// libcurl's default cache is four connections per easy handle in the multi
// handle; with one short-lived easy handle per request that limit shrinks as
// requests finish, and warm connections were dropped under load (the benchmark
// saw a handshake every 50 requests at 64 in flight). A fixed size keeps them.
constexpr long kMaxPooledConnections = 64;

// Without a cap every request in flight opens a connection of its own: a
// burst of 1,000 tool calls made 1,000 TLS handshakes at once, and a seat
// that could not finish them within the connect time-out failed hundreds of
// calls it would have answered. Past the cap, requests wait for a connection
// to come free; the pool keeps exactly that many warm.
constexpr long kMaxConnectionsPerHost = kMaxPooledConnections;

// Easy handles kept for reuse: as many as requests that can run at once.
constexpr std::size_t kMaxIdleHandles = kMaxPooledConnections;

// Only wakes the thread for housekeeping; libcurl shortens the wait itself
// whenever one of its transfers has a deadline sooner.
constexpr int kIdleWaitMs = 60'000;

using Active = std::unordered_map<std::uint64_t, std::unique_ptr<CurlTransfer>>;

// Releases libcurl's hold on the transfer before telling the awaiting side, so
// the request body is no longer read once the caller may free it.
// A handle that may serve again goes to `keep`'s idle list instead of being
// cleaned up.
void complete(CURLM* multi, std::unique_ptr<CurlTransfer> t, HttpResult result,
              CurlPool::Shared* keep = nullptr) {
  curl_multi_remove_handle(multi, t->easy.get());
  if (keep != nullptr) {
    std::lock_guard lock(keep->mutex);
    if (keep->idle.size() < kMaxIdleHandles) keep->idle.push_back(std::move(t->easy));
  }
  t->easy.reset();
  t->header_list.reset();
  auto done = std::move(t->done);
  t.reset();
  done(std::move(result));
}

void cancel_one(CURLM* multi, Active& active, std::uint64_t id) {
  auto node = active.extract(id);
  if (node.empty()) return;
  auto failure = cancelled_failure(*node.mapped());
  complete(multi, std::move(node.mapped()), std::unexpected(std::move(failure)));
}

void admit(CURLM* multi, Active& active, std::unique_ptr<CurlTransfer> t) {
  if (t->cancelled->load()) {
    complete(multi, std::move(t), std::unexpected(HttpFailure{"cancelled", false, {}}));
    return;
  }
  if (const CURLMcode rc = curl_multi_add_handle(multi, t->easy.get()); rc != CURLM_OK) {
    complete(multi, std::move(t), std::unexpected(HttpFailure{curl_multi_strerror(rc), false, {}}));
    return;
  }
  const std::uint64_t id = t->id;
  active.emplace(id, std::move(t));
}

void collect_finished(CurlPool::Shared& shared, Active& active) {
  CURLM* multi = shared.multi.get();
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    CurlTransfer* t = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
    auto node = active.extract(t->id);
    const bool reusable = may_reuse_handle(*node.mapped(), code);
    auto result = finish_transfer(*node.mapped(), code);
    complete(multi, std::move(node.mapped()), std::move(result), reusable ? &shared : nullptr);
  }
}

// Takes the queued work; false once the pool is stopping.
bool take_work(CurlPool::Shared& shared, std::vector<std::unique_ptr<CurlTransfer>>& arrivals,
               std::vector<std::uint64_t>& cancellations) {
  std::lock_guard lock(shared.mutex);
  arrivals.swap(shared.arrivals);
  cancellations.swap(shared.cancellations);
  return !shared.stopping;
}

void run_network_thread(const std::shared_ptr<CurlPool::Shared>& shared) {
  CURLM* multi = shared->multi.get();
  Active active;
  std::vector<std::unique_ptr<CurlTransfer>> arrivals;
  std::vector<std::uint64_t> cancellations;
  while (take_work(*shared, arrivals, cancellations)) {
    for (auto& t : arrivals) admit(multi, active, std::move(t));
    for (const auto id : cancellations) cancel_one(multi, active, id);
    arrivals.clear();
    cancellations.clear();
    int running = 0;
    curl_multi_perform(multi, &running);
    collect_finished(*shared, active);
    curl_multi_poll(multi, nullptr, 0, kIdleWaitMs, nullptr);
  }
  for (auto& t : arrivals) active.emplace(t->id, std::move(t));
  while (!active.empty()) cancel_one(multi, active, active.begin()->first);
}

}  // namespace

std::expected<std::shared_ptr<CurlPool>, std::string> CurlPool::start() {
  if (!ensure_curl_initialised()) return std::unexpected("builder error");
  auto shared = std::make_shared<Shared>();
  shared->multi.reset(curl_multi_init());
  if (!shared->multi) return std::unexpected("builder error");
  curl_multi_setopt(shared->multi.get(), CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_multi_setopt(shared->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
  return std::shared_ptr<CurlPool>(new CurlPool(std::move(shared)));
}

CurlPool::CurlPool(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), thread_([shared = shared_] { run_network_thread(shared); }) {}

CurlPool::~CurlPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  curl_multi_wakeup(shared_->multi.get());
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CurlPool::submit(std::unique_ptr<CurlTransfer> transfer) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->arrivals.push_back(std::move(transfer));
  }
  curl_multi_wakeup(shared_->multi.get());
}

CurlEasy CurlPool::take_idle_handle() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->idle.empty()) return {};
  CurlEasy easy = std::move(shared_->idle.back());
  shared_->idle.pop_back();
  return easy;
}

void CurlPool::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->cancellations.push_back(id);
  }
  curl_multi_wakeup(shared_->multi.get());
}

}  // namespace halvane
