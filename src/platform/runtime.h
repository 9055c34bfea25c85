#pragma once
// The shared asynchronous run time: tasks on a multi-threaded worker pool,
// timers that free the worker, and a separate pool for blocking work. It is
// created on first use.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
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

// Runs `work` on the blocking pool and resumes the task with its result; a
// stop inside `work` comes back to the task. Pass a named function object or
// one that captures by reference: GCC 12 destroys a temporary lambda with
// owning captures twice when it stands inside a co_await expression.
template <class F>
auto run_blocking_work(F work) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiate = [](auto handler, F body) {
    asio::post(blocking_pool(), [handler = std::move(handler), body = std::move(body)]() mutable {
      std::optional<Value> value;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          body();
          value.emplace(true);
        } else {
          value.emplace(body());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto resume_on = asio::get_associated_executor(handler);
      asio::post(resume_on, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        handler(failure, std::move(value));
      });
    });
  };
  std::optional<Value> value = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                              void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace platform
