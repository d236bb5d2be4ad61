#pragma once
// How a finished request reaches the coroutine that awaits it, on either
// transport: its result is posted to the awaiting handler's executor, which
// is kept from running out of work until the post has been made.
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <expected>
#include <functional>
#include <utility>

#include "platform/https_client.hpp"

namespace halvane {

using HttpResult = std::expected<HttpResponse, HttpFailure>;
using HttpCompletion = std::move_only_function<void(HttpResult)>;

// Called once, on any thread.
template <typename Handler>
HttpCompletion completion_for(Handler handler) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [h = std::move(handler), work = std::move(work)](HttpResult result) mutable {
    asio::post(work.get_executor(),
               [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    // Released only once post() has returned: post signals the executor
    // after queueing, and without outstanding work its owner could finish
    // and destroy it in between.
    work.reset();
  };
}

}  // namespace halvane
