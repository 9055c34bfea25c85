#pragma once
// Stops: the unrecoverable failure of a thread. On the main thread a stop
// writes its message to standard error and ends the process with code 101;
// on any other thread, task or callback it ends only that thread or task.
#include <exception>
#include <functional>
#include <string>

namespace platform {

inline constexpr int kStopExitCode = 101;

class Stop : public std::exception {
 public:
  explicit Stop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void stop(std::string message);

// The message of whatever exception `error` holds, for standard error.
std::string describe_stop(std::exception_ptr error);

// Runs `body` on the main thread: a stop ends the process with code 101.
void run_guarded_on_main(const std::function<void()>& body) noexcept;

// Runs `body` on a thread other than the main one: a stop writes its
// message to standard error and returns false; nothing crosses the caller.
bool run_guarded_on_thread(const std::function<void()>& body) noexcept;

}  // namespace platform
