/*
 * Builds and runs a taskkill command line that forcibly ends a process together with its child
 * tree, then waits for it to finish.
 */
#include "lib/kill_process_tree.h"

#include <string>

platform::ProcessCommand taskkill_command(uint32_t pid) {
  platform::ProcessCommand command = platform::make_process_command("taskkill");
  platform::add_process_arg(command, "/F");
  platform::add_process_arg(command, "/T");
  platform::add_process_arg(command, "/PID");
  platform::add_process_arg(command, std::to_string(pid));
  command.stdin_mode = platform::Stdio::Inherit;
  // Output and errors are discarded, so taskkill's messages never reach the application's console.
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  return command;
}

void kill_process_tree(uint32_t pid) {
  // Neither a failure to start nor the exit status matters here.
  [[maybe_unused]] auto outcome = platform::run_process_and_wait(taskkill_command(pid));
}
