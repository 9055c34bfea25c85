#pragma once
// The shared asynchronous run time: tasks on a multi-threaded worker pool,
// timers that free the worker, and a separate pool for blocking work. It is
// created on first use.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>

namespace platform {

template <class T = void>
using Task = asio::awaitable<T>;

asio::thread_pool& task_pool();
asio::thread_pool& blocking_pool();

// Starts `task` detached on the worker pool. A stop inside it ends only that
// task: its message goes to standard error.
void start_task(Task<void> task);

// Waits without holding a worker thread.
Task<void> async_delay(std::chrono::milliseconds duration);

// Runs `work` on the blocking pool and resumes the task with its result.
template <class F>
auto run_blocking_work(F work) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        blocking_pool(), [work = std::move(work)]() mutable -> Task<void> { work(); co_return; },
        asio::use_awaitable);
  } else {
    // The run time needs a default-constructible result on the way back.
    std::optional<R> result = co_await asio::co_spawn(
        blocking_pool(), [work = std::move(work)]() mutable -> Task<std::optional<R>> { co_return work(); },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace platform
