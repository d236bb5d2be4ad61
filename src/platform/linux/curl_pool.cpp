#include "platform/linux/curl_pool.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <asio/dispatch.hpp>
#include <asio/execution_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http_failures.hpp"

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
  Shared(CurlMulti m, int epoll) : multi(std::move(m)), epoll_fd(epoll) {}
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CurlMulti multi;
  int epoll_fd;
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
  // The sockets in the epoll set, with the events each is in it for. A
  // socket libcurl stops watching when its connection goes back to the cache
  // stays in the set, parked, so that its next use costs one system call
  // instead of two. A parked socket that turns ready (its peer closed it, or
  // sent what nobody reads now) leaves the set when that is seen; libcurl
  // checks a connection before it reuses it in any case. One libcurl closes
  // leaves the set with it, by the kernel's doing.
  std::unordered_map<curl_socket_t, std::uint32_t> registered;
  std::unordered_set<curl_socket_t> parked;  // a subset of `registered`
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

int curl_events(std::uint32_t epoll_events) {
  int events = 0;
  if ((epoll_events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) events |= CURL_CSELECT_IN;
  if ((epoll_events & EPOLLOUT) != 0) events |= CURL_CSELECT_OUT;
  if ((epoll_events & EPOLLERR) != 0) events |= CURL_CSELECT_ERR;
  return events;
}

bool watches_any(const Shared& shared) {
  return shared.registered.size() > shared.parked.size();
}

// Takes a ready parked socket out of the set: left in, its readiness would
// be reported at every look at the set.
bool drop_if_parked(Shared& shared, curl_socket_t socket) {
  if (!shared.parked.contains(socket)) return false;
  (void)::epoll_ctl(shared.epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
  shared.parked.erase(socket);
  shared.registered.erase(socket);
  return true;
}

// Hands libcurl every socket event the set holds; true when sockets were
// still ready after the last round.
bool drain(Shared& shared) {
  std::array<epoll_event, kEventsPerRound> events{};
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    // Once the last transfer is done and libcurl has put its connection
    // back, no socket is watched: not looking saves a system call per
    // request. A parked socket's event waits for the next look.
    if (!watches_any(shared)) return false;
    const int count = ::epoll_wait(shared.epoll_fd, events.data(), kEventsPerRound, 0);
    if (count <= 0) return false;
    for (int i = 0; i < count; ++i) {
      const auto& event = events[static_cast<std::size_t>(i)];
      if (drop_if_parked(shared, event.data.fd)) continue;
      act(shared, event.data.fd, curl_events(event.events));
    }
  }
  return true;
}

// Only events of watched sockets count: a parked one's can wait.
bool any_ready(Shared& shared) {
  epoll_event event{};
  while (watches_any(shared) && ::epoll_wait(shared.epoll_fd, &event, 1, 0) > 0) {
    if (!drop_if_parked(shared, event.data.fd)) return true;
  }
  return false;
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
  if (any_ready(shared)) later(shared, [](Shared& alive) { run_ready(alive); });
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
  auto& shared = *static_cast<Shared*>(user);
  if (what == CURL_POLL_REMOVE) {
    const auto found = shared.registered.find(socket);
    if (found == shared.registered.end()) return 0;
    // Parked only when in the set for reading alone: one for writing would
    // be reported ready at every look.
    if (found->second == EPOLLIN) {
      shared.parked.insert(socket);
      return 0;
    }
    // Fails harmlessly when libcurl has closed the socket already: the kernel
    // dropped it from the set then.
    (void)::epoll_ctl(shared.epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
    shared.registered.erase(found);
    return 0;
  }
  epoll_event event{};
  if ((what & CURL_POLL_IN) != 0) event.events |= EPOLLIN;
  if ((what & CURL_POLL_OUT) != 0) event.events |= EPOLLOUT;
  event.data.fd = socket;
  // A socket closed without a word and a new one under the same number would
  // find the set out of step: the other operation is then the right one.
  const bool known = shared.registered.contains(socket);
  int rc = ::epoll_ctl(shared.epoll_fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
  if (rc != 0 && errno == (known ? ENOENT : EEXIST)) {
    rc = ::epoll_ctl(shared.epoll_fd, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event);
  }
  if (rc != 0) return -1;  // libcurl fails the transfer
  shared.registered[socket] = event.events;
  shared.parked.erase(socket);
  return 0;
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
      shared.watch = std::make_unique<asio::posix::stream_descriptor>(executor, shared.epoll_fd);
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
  ::close(epoll_fd);
}

std::expected<std::shared_ptr<CurlPool>, std::string> CurlPool::start() {
  if (!ensure_curl_initialised()) return std::unexpected("builder error");
  CurlMulti multi(curl_multi_init());
  if (!multi) return std::unexpected("builder error");
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return std::unexpected("builder error");
  auto shared = std::make_shared<Shared>(std::move(multi), epoll_fd);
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
