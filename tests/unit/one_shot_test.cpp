/*
 * Checks the hand-over of one value from a producer to one waiting coroutine. A Waiter spawns the
 * wait on an io_context and records how it ended: with a value, with nothing after a cancel, or
 * with an exception. The tests drive that context by hand, using poll to bring the coroutine to
 * its wait and run to let it finish.
 */
#include "platform/one_shot.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvane {
namespace {

using Shot = OneShot<std::string>;

// Runs the one waiter on `io` and gives what it got once `io` runs out.
struct Waiter {
  // The outer optional is set once the wait ends without an exception; the inner one is empty if
  // the wait was cancelled.
  std::optional<std::optional<std::string>> got;
  std::exception_ptr thrown;

  // The handler keeps the this pointer, so the Waiter must stay in place until it has run.
  void start(asio::io_context& io, Shot& shot, asio::cancellation_slot slot = {}) {
    asio::co_spawn(io, shot.wait(),
                   asio::bind_cancellation_slot(
                       slot, [this](std::exception_ptr e, std::optional<std::string> value) {
                         thrown = std::move(e);
                         if (!thrown) got = std::move(value);
                       }));
  }
};

TEST(OneShotTest, TheWaiterGetsTheFirstDeliveryWhenEverItCame) {
  struct Case {
    const char* label;
    bool delivered_before_waiting;
  };
  for (const Case& c : {Case{"delivered first", true}, Case{"waited first", false}}) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    Shot shot(io.get_executor());
    Waiter waiter;
    if (c.delivered_before_waiting) shot.deliver("first");
    waiter.start(io, shot);
    io.poll();
    // poll stops io when no work is left, as when the value came first; without restart, run would
    // then return at once.
    io.restart();
    // From another thread, as a renewal or a save delivers.
    asio::thread_pool producer(1);
    asio::post(producer, [&shot] {
      shot.deliver("first");
      shot.deliver("second");
    });
    // Joining first puts both deliveries before run, so the waiter must pick the earlier one.
    producer.join();
    io.run();
    ASSERT_TRUE(waiter.got.has_value());
    EXPECT_EQ(*waiter.got, std::optional<std::string>("first"));
    EXPECT_FALSE(shot.abandoned());
  }
}

TEST(OneShotTest, ACancelledWaitGivesNothingAndTheProducerSeesItAbandoned) {
  asio::io_context io;
  Shot shot(io.get_executor());
  asio::cancellation_signal signal;
  Waiter waiter;
  waiter.start(io, shot, signal.slot());
  io.poll();
  io.restart();
  EXPECT_FALSE(shot.abandoned());
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(waiter.got.has_value());
  EXPECT_FALSE(waiter.got->has_value());
  EXPECT_TRUE(shot.abandoned());
  // The producer still delivers; nobody reads it.
  shot.deliver("late");
}

TEST(OneShotTest, WhatTheProducerThrewIsRethrownToTheWaiter) {
  asio::io_context io;
  Shot shot(io.get_executor());
  Waiter waiter;
  waiter.start(io, shot);
  shot.deliver({}, std::make_exception_ptr(std::runtime_error("renewal threw")));
  io.run();
  ASSERT_TRUE(waiter.thrown);
  EXPECT_THROW(std::rethrow_exception(waiter.thrown), std::runtime_error);
}

}  // namespace
}  // namespace halvane
