// Store work off the server's network threads: the queue's LevelDB calls
// may wait for the disk, so the server's coroutines run them on a pool of
// their own (the store threads) and resume on their own executor with the
// result.
//
// Internal to the message server: included only by its Asio files.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace voltarine::distribution {

// Runs fn on pool and resumes the calling coroutine on its own executor with
// fn's result. fn and its captures are released on the pool before the
// caller resumes: nothing of the caller is destroyed on the pool's thread.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> Offload(boost::asio::thread_pool& pool, Fn fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn>;
  auto ex = co_await asio::this_coro::executor;
  // Named rather than temporary: g++ 12 mishandles temporaries with
  // captures inside co_await expressions.
  auto initiation = [&pool, ex, fn = std::move(fn)](auto handler) mutable {
    asio::post(pool, [ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
      R result = [f = std::move(fn)]() mutable { return f(); }();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  co_return result;
}

}  // namespace voltarine::distribution
