#include "platform/linux/curl_pool.hpp"

#include <array>
#include <asio/dispatch.hpp>
#include <asio/execution_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http_failures.hpp"
#include "platform/linux/curl_socket_set.hpp"

namespace halvane {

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

// Socket events taken from the epoll set at once, and rounds of them before
// the pool lets the context's other work run (a socket libcurl keeps leaving
// unread is then handled again on a later turn).
constexpr int kEventsPerRound = 64;
constexpr int kRoundsPerTurn = 8;

using Active = std::unordered_map<std::uint64_t, std::unique_ptr<CurlTransfer>>;

}  // namespace

struct CurlPool::Shared {
  Shared(CurlMulti m, CurlSocketSet set) : sockets(std::move(set)), multi(std::move(m)) {}
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Before the multi handle: its clean-up still reaches the set.
  CurlSocketSet sockets;  // under `work`
  CurlMulti multi;
  std::weak_ptr<Shared> self;

  std::mutex mutex;
  // The context the pool runs on, its executor and the number of that
  // binding. The pool moves to the context of a new transfer when none is in
  // flight, and leaves a context that shuts down.
  asio::execution_context* context = nullptr;     // guarded by mutex
  std::optional<asio::any_io_executor> executor;  // guarded by mutex
  std::uint64_t epoch = 0;                        // guarded by mutex
  std::size_t in_flight = 0;   // guarded by mutex: submitted and not yet completed
  std::vector<CurlEasy> idle;  // guarded by mutex

  // Everything below, and the multi handle, only under `work`: handlers of
  // the pool may run on any thread of its context (or, for a moment, of the
  // one it left).
  std::mutex work;
  std::unique_ptr<asio::posix::stream_descriptor> watch;
  std::unique_ptr<asio::steady_timer> timer;
  std::uint64_t watch_epoch = 0;  // the binding `watch` and `timer` belong to
  bool watching = false;
  bool due_now = false;  // a run of libcurl's due work is posted
  std::chrono::steady_clock::time_point timer_deadline =
      std::chrono::steady_clock::time_point::max();
  std::uint64_t timer_generation = 0;
  Active active;
};

namespace {

using Shared = CurlPool::Shared;

// Tells every pool bound to a context that the context is shutting down, so
// that none keeps a descriptor or a timer of it past its end.
class PoolBindings final : public asio::execution_context::service {
 public:
  using key_type = PoolBindings;
  static inline asio::execution_context::id id;

  explicit PoolBindings(asio::execution_context& context) : service(context) {}

  void add(const std::weak_ptr<Shared>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& p) { return p.expired(); });
    pools_.push_back(pool);
  }

  void shutdown() override;

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Shared>> pools_;
};

// Forgets the outstanding socket wait and timer deadline, whose completions
// (cancelled, or stale by their generation) then do nothing.
void forget_waits(Shared& shared) {
  shared.watching = false;
  shared.timer_deadline = std::chrono::steady_clock::time_point::max();
  ++shared.timer_generation;
}

// Drops the watch and the timer (under `work`).
void drop_waits(Shared& shared) {
  if (shared.watch) (void)shared.watch->release();
  shared.watch.reset();
  shared.timer.reset();
  shared.due_now = false;
  forget_waits(shared);
}

void PoolBindings::shutdown() {
  std::vector<std::weak_ptr<Shared>> pools;
  {
    std::lock_guard lock(mutex_);
    pools.swap(pools_);
  }
  for (const auto& weak : pools) {
    auto pool = weak.lock();
    if (!pool) continue;
    std::lock_guard work(pool->work);
    {
      std::lock_guard lock(pool->mutex);
      if (pool->context != &context()) continue;
      pool->context = nullptr;
      pool->executor.reset();
      ++pool->epoch;
    }
    drop_waits(*pool);
  }
}

// Releases libcurl's hold on the transfer before telling the awaiting side, so
// the request body is no longer read once the caller may free it. A handle
// that may serve again goes to `keep`'s idle list instead of being cleaned up.
void complete(Shared& shared, bool added, std::unique_ptr<CurlTransfer> t, HttpResult result,
              bool keep = false) {
  if (added) curl_multi_remove_handle(shared.multi.get(), t->easy.get());
  {
    std::lock_guard lock(shared.mutex);
    --shared.in_flight;
    if (keep && shared.idle.size() < kMaxIdleHandles) shared.idle.push_back(std::move(t->easy));
  }
  t->easy.reset();
  t->header_list.reset();
  auto done = std::move(t->done);
  t.reset();
  done(std::move(result));
}

void fail(Shared& shared, std::unique_ptr<CurlTransfer> t, HttpFailure failure) {
  complete(shared, false, std::move(t), std::unexpected(std::move(failure)));
}

void cancel_one(Shared& shared, std::uint64_t id) {
  auto node = shared.active.extract(id);
  if (node.empty()) return;
  auto failure = cancelled_transfer_failure(*node.mapped());
  complete(shared, true, std::move(node.mapped()), std::unexpected(std::move(failure)));
}

void collect_finished(Shared& shared) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(shared.multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    CurlTransfer* t = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
    auto node = shared.active.extract(t->id);
    const bool reusable = may_reuse_handle(*node.mapped(), code);
    auto result = finish_transfer(*node.mapped(), code);
    complete(shared, true, std::move(node.mapped()), std::move(result), reusable);
  }
}

void act(Shared& shared, curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(shared.multi.get(), socket, events, &running);
  collect_finished(shared);
}

// Hands libcurl every socket event the set holds; true when sockets were
// still ready after the last round.
bool drain(Shared& shared) {
  std::array<ReadySocket, kEventsPerRound> ready{};
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    // Once the last transfer is done and libcurl has put its connection
    // back, no socket is watched: not looking saves a system call per
    // request. A parked socket's event waits for the next look.
    if (!shared.sockets.watches_any()) return false;
    const std::size_t count = shared.sockets.take_ready(ready);
    if (count == 0) return false;
    for (std::size_t i = 0; i < count; ++i) act(shared, ready[i].socket, ready[i].events);
  }
  return true;
}

// Runs `fn(shared)` under `work` on the pool's context later, if the pool is
// still bound to it then.
template <typename Fn>
void later(Shared& shared, Fn fn) {
  std::optional<asio::any_io_executor> executor;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(shared.mutex);
    executor = shared.executor;
    epoch = shared.epoch;
  }
  if (!executor) return;
  asio::post(*executor, [weak = shared.self, epoch, fn = std::move(fn)] {
    auto alive = weak.lock();
    if (!alive) return;
    std::lock_guard work(alive->work);
    {
      std::lock_guard lock(alive->mutex);
      if (alive->epoch != epoch) return;
    }
    fn(*alive);
  });
}

void run_ready(Shared& shared);

// Waits for the next socket event. The reactor's registration of the set is
// edge-triggered: an event that came since the last drain raised no edge
// this wait will see, so the set is looked at once more after it is queued.
void watch_sockets(Shared& shared) {
  if (shared.watching || !shared.watch) return;
  shared.watching = true;
  shared.watch->async_wait(
      asio::posix::stream_descriptor::wait_read,
      [weak = shared.self, generation = shared.watch_epoch](const asio::error_code& e) {
        auto alive = weak.lock();
        if (!alive) return;
        std::lock_guard work(alive->work);
        // A cancelled wait was already forgotten by whoever cancelled it.
        if (e || alive->watch_epoch != generation) return;
        alive->watching = false;
        run_ready(*alive);
      });
  if (shared.sockets.any_ready()) later(shared, [](Shared& alive) { run_ready(alive); });
}

// After libcurl has worked: waits for sockets while transfers run. Once none
// is in flight, the waits are cancelled: they would otherwise hold the
// context open (a command's run ends when its flow does).
void settle(Shared& shared) {
  if (!shared.active.empty()) {
    watch_sockets(shared);
    return;
  }
  {
    std::lock_guard lock(shared.mutex);
    if (shared.in_flight > 0) return;
  }
  if (shared.watch) shared.watch->cancel();
  if (shared.timer) shared.timer->cancel();
  forget_waits(shared);
}

void run_ready(Shared& shared) {
  const bool more = drain(shared);
  settle(shared);
  if (more) later(shared, [](Shared& alive) { run_ready(alive); });
}

// libcurl's socket callback: keeps the epoll set in step with the sockets
// libcurl wants watched, and for what.
int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  return static_cast<Shared*>(user)->sockets.update(socket, what);
}

void run_due(Shared& shared) {
  act(shared, CURL_SOCKET_TIMEOUT, 0);
  settle(shared);
}

// libcurl's timer callback: one deadline for the whole multi handle. The
// action itself runs from the context, never inside libcurl's call. libcurl
// moves the deadline at nearly every step of every transfer, and each move of
// an Asio timer is a system call: a deadline due now is a post instead, and
// one later than the timer already set leaves it alone (firing early costs
// libcurl one look at its transfers, after which it asks again).
int on_timer(CURLM*, long timeout_ms, void* user) {
  auto& shared = *static_cast<Shared*>(user);
  if (!shared.timer || timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    if (shared.due_now) return 0;
    shared.due_now = true;
    later(shared, [](Shared& alive) {
      alive.due_now = false;
      run_due(alive);
    });
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (shared.timer_deadline <= deadline) return 0;
  shared.timer_deadline = deadline;
  const std::uint64_t generation = ++shared.timer_generation;
  shared.timer->expires_at(deadline);
  shared.timer->async_wait([weak = shared.self, generation](const asio::error_code& e) {
    auto alive = weak.lock();
    if (e || !alive) return;
    std::lock_guard work(alive->work);
    if (alive->timer_generation != generation) return;
    alive->timer_deadline = std::chrono::steady_clock::time_point::max();
    run_due(*alive);
  });
  return 0;
}

// Under `work`, on binding `epoch`'s context: the watch and the timer of the
// binding (made by its first transfer), then the transfer into the multi
// handle.
void admit(Shared& shared, std::uint64_t epoch, const asio::any_io_executor& executor,
           std::unique_ptr<CurlTransfer> t) {
  if (shared.watch_epoch != epoch || !shared.watch) {
    drop_waits(shared);
    try {
      shared.watch =
          std::make_unique<asio::posix::stream_descriptor>(executor, shared.sockets.descriptor());
    } catch (const std::exception&) {
      fail(shared, std::move(t), HttpFailure{"builder error", false, {}});
      return;
    }
    shared.timer = std::make_unique<asio::steady_timer>(executor);
    shared.watch_epoch = epoch;
  }
  if (t->cancelled->load()) {
    fail(shared, std::move(t), cancelled_failure());
    settle(shared);
    return;
  }
  if (const CURLMcode rc = curl_multi_add_handle(shared.multi.get(), t->easy.get());
      rc != CURLM_OK) {
    fail(shared, std::move(t), HttpFailure{curl_multi_strerror(rc), false, {}});
    settle(shared);
    return;
  }
  const std::uint64_t id = t->id;
  shared.active.emplace(id, std::move(t));
  // libcurl has set its deadline to now: the transfer starts on the next turn.
  watch_sockets(shared);
}

}  // namespace

CurlPool::Shared::~Shared() {
  while (!active.empty()) cancel_one(*this, active.begin()->first);
  // Closes the pooled connections; libcurl's callbacks still find the set.
  multi.reset();
  // A context that shut down has taken these already.
  drop_waits(*this);
}

std::expected<std::shared_ptr<CurlPool>, std::string> CurlPool::start() {
  if (!ensure_curl_initialised()) return std::unexpected("builder error");
  CurlMulti multi(curl_multi_init());
  if (!multi) return std::unexpected("builder error");
  auto sockets = CurlSocketSet::open();
  if (!sockets) return std::unexpected(sockets.error());
  auto shared = std::make_shared<Shared>(std::move(multi), std::move(*sockets));
  shared->self = shared;
  CURLM* handle = shared->multi.get();
  curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_multi_setopt(handle, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
  curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &on_socket);
  curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, shared.get());
  curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &on_timer);
  curl_multi_setopt(handle, CURLMOPT_TIMERDATA, shared.get());
  return std::shared_ptr<CurlPool>(new CurlPool(std::move(shared)));
}

CurlPool::CurlPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

CurlPool::~CurlPool() = default;

void CurlPool::submit(std::unique_ptr<CurlTransfer> transfer,
                      const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::any_io_executor target;
  std::uint64_t epoch = 0;
  bool joined = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->executor || (shared_->context != &context && shared_->in_flight == 0)) {
      shared_->context = &context;
      shared_->executor = executor;
      ++shared_->epoch;
      joined = true;
    }
    // The binding cannot change while this transfer is in flight.
    ++shared_->in_flight;
    target = *shared_->executor;
    epoch = shared_->epoch;
  }
  if (joined) asio::use_service<PoolBindings>(context).add(shared_->self);
  asio::dispatch(target, [weak = shared_->self, epoch, target, t = std::move(transfer)]() mutable {
    auto alive = weak.lock();
    if (!alive) {
      auto done = std::move(t->done);
      t.reset();
      done(std::unexpected(cancelled_failure()));
      return;
    }
    std::lock_guard work(alive->work);
    admit(*alive, epoch, target, std::move(t));
  });
}

CurlEasy CurlPool::take_idle_handle() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->idle.empty()) return {};
  CurlEasy easy = std::move(shared_->idle.back());
  shared_->idle.pop_back();
  return easy;
}

void CurlPool::cancel(std::uint64_t id) {
  later(*shared_, [id](Shared& alive) {
    cancel_one(alive, id);
    settle(alive);
  });
}

}  // namespace halvane
