/*
 * Raises stops as Stop exceptions and turns any caught exception into its message on standard
 * error, then either ends the process with code 101 or reports false to the caller.
 */
#include "platform/stop.h"

#include "platform/diagnostic.h"
#include "platform/exit.h"

namespace platform {

void stop(std::string message) { throw Stop(std::move(message)); }

std::string describe_stop(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // A thrown value that is not a std::exception has no text of its own, so it gets this fixed
    // one.
    return "unknown failure";
  }
}

void run_guarded_on_main(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    print_diagnostic(describe_stop(std::current_exception()));
    exit_process(kStopExitCode);
  }
}

bool run_guarded_on_thread(const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    print_diagnostic(describe_stop(std::current_exception()));
    return false;
  }
}

}  // namespace platform
