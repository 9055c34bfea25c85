#pragma once
// Operating-system threads with a name and a stack size. A stop inside the
// thread ends that thread only; `wait_thread` reports it as an abnormal end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform {

namespace detail {
struct ThreadStart {
  std::optional<std::string> name;
  std::optional<std::size_t> stack_size;
  std::function<void()> body;
};
struct RawThread {
  unsigned long id = 0;
  bool joinable = false;
};
Result<RawThread> start_raw_thread(ThreadStart start);
void join_raw_thread(RawThread& thread);
void detach_raw_thread(RawThread& thread);
}  // namespace detail

template <class R>
class JoinHandle {
 public:
  JoinHandle(detail::RawThread thread, std::shared_ptr<std::optional<R>> result)
      : thread_(thread), result_(std::move(result)) {}
  JoinHandle(JoinHandle&& other) noexcept : thread_(other.thread_), result_(std::move(other.result_)) {
    other.thread_.joinable = false;
  }
  JoinHandle(const JoinHandle&) = delete;
  ~JoinHandle() { detail::detach_raw_thread(thread_); }

  // Waits for the end; none when the thread ended abnormally.
  std::optional<R> wait() {
    detail::join_raw_thread(thread_);
    return std::move(*result_);
  }

 private:
  detail::RawThread thread_;
  std::shared_ptr<std::optional<R>> result_;
};

struct Unit {};

// Starts a thread that runs `body`; the system's error text when it cannot.
template <class F, class R = std::invoke_result_t<F>>
auto start_thread(std::optional<std::string> name, std::optional<std::size_t> stack_size, F body)
    -> Result<JoinHandle<std::conditional_t<std::is_void_v<R>, Unit, R>>> {
  using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
  auto result = std::make_shared<std::optional<Value>>();
  auto owned = std::make_shared<F>(std::move(body));
  detail::ThreadStart start{std::move(name), stack_size, [result, owned]() {
                              if constexpr (std::is_void_v<R>) {
                                (*owned)();
                                result->emplace();
                              } else {
                                result->emplace((*owned)());
                              }
                            }};
  auto raw = detail::start_raw_thread(std::move(start));
  if (!raw) return make_error(raw.error());
  return JoinHandle<Value>(raw.value(), result);
}

template <class R>
std::optional<R> wait_thread(JoinHandle<R>&& handle) {
  return handle.wait();
}

// Blocks the calling thread.
void pause_thread(std::chrono::milliseconds duration);

}  // namespace platform
