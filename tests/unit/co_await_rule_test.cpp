// The g++ 12 co_await rule of platform/runtime.hpp, shown on the compiler
// that builds the tests: an object built member by member inside a
// full-expression that awaits is destroyed once more than it was made, and
// the same object built in a statement of its own and moved in is not. The
// counted member frees nothing, so the extra destruction shows as a count
// rather than as a use after free.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <exception>
#include <utility>

#include "platform/runtime.hpp"

namespace halvane {
namespace {

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr int kExtraDestructions = 1;
#else
constexpr int kExtraDestructions = 0;
#endif

// Made minus destroyed, over all copies and moves; the closure is moved on
// the pool's thread too.
std::atomic<int> live = 0;

struct Counted {
  Counted() { ++live; }
  Counted(const Counted& /*other*/) { ++live; }
  Counted(Counted&& /*other*/) noexcept { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
};

struct Aggregate {
  Counted member;
  int value = 0;
};

asio::awaitable<int> take(Aggregate aggregate) {
  co_return aggregate.value;
}

// Gives made minus destroyed once `flow` has run to its end.
int balance_after(asio::awaitable<int> (*flow)(asio::thread_pool&)) {
  live = 0;
  asio::io_context io;
  asio::thread_pool pool(1);
  int got = 0;
  asio::co_spawn(io, flow(pool), [&got](std::exception_ptr error, int value) {
    if (error) std::rethrow_exception(error);
    got = value;
  });
  io.run();
  // The pool's thread may still be destroying its copy of the closure after
  // it handed the result back.
  pool.join();
  EXPECT_EQ(got, 7);
  return live.load();
}

asio::awaitable<int> closure_inside(asio::thread_pool& pool) {
  co_return co_await run_blocking(pool, [counted = Counted()] {
    (void)counted;
    return 7;
  });
}

asio::awaitable<int> aggregate_inside(asio::thread_pool& /*pool*/) {
  co_return co_await take(Aggregate{Counted(), 7});
}

asio::awaitable<int> closure_named(asio::thread_pool& pool) {
  auto fn = [counted = Counted()] {
    (void)counted;
    return 7;
  };
  co_return co_await run_blocking(pool, std::move(fn));
}

asio::awaitable<int> aggregate_named(asio::thread_pool& /*pool*/) {
  Aggregate aggregate{Counted(), 7};
  co_return co_await take(std::move(aggregate));
}

TEST(CoAwaitRuleTest, AnObjectBuiltMemberByMemberInsideTheAwaitIsDestroyedTwice) {
  EXPECT_EQ(balance_after(closure_inside), -kExtraDestructions);
  EXPECT_EQ(balance_after(aggregate_inside), -kExtraDestructions);
}

TEST(CoAwaitRuleTest, TheSameObjectBuiltInAStatementOfItsOwnIsDestroyedOnce) {
  EXPECT_EQ(balance_after(closure_named), 0);
  EXPECT_EQ(balance_after(aggregate_named), 0);
}

}  // namespace
}  // namespace halvane
