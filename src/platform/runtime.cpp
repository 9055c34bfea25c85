#include "platform/runtime.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <thread>

#include "platform/diagnostic.h"
#include "platform/stop.h"

namespace platform {

asio::thread_pool& task_pool() {
  // Tasks hold a thread only between their waits (timers, transfers and file
  // work are elsewhere), so two keep calls side by side. Each further idle
  // thread makes a start wake one more sleeper, which costs more than the call.
  // Never destroyed: the process ends with tasks still running.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

namespace {

// Runs a finished task's completion in place, on the thread that finished it.
// Asio posts the completion of a task that never changed threads; on the pool
// that would wake an idle worker just to run it, on the answer's path.
struct FinishingThread {
  FinishingThread require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& body) const {
    std::forward<F>(body)();
  }
  bool operator==(const FinishingThread&) const noexcept { return true; }
  bool operator!=(const FinishingThread&) const noexcept { return false; }
};

}  // namespace

void start_task(Task<void> task) {
  auto report = [](std::exception_ptr failure) {
    if (failure) print_diagnostic(describe_stop(failure));
  };
  asio::co_spawn(task_pool(), std::move(task), asio::bind_executor(FinishingThread{}, report));
}

Task<void> async_delay(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace platform
