#include "platform/runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <thread>

#include "platform/diagnostic.h"
#include "platform/stop.h"

namespace platform {

asio::thread_pool& task_pool() {
  // Never destroyed: the process ends with tasks still running.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

void start_task(Task<void> task) {
  asio::co_spawn(task_pool(), std::move(task), [](std::exception_ptr failure) {
    if (failure) print_diagnostic(describe_stop(failure));
  });
}

Task<void> async_delay(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace platform
