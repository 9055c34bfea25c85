/*
 * Ends a process tree through an external taskkill run, falling back to an in-process walk when
 * that tool cannot start. It also takes the stored sidecar out of the shared state and kills it
 * while that state's lock stays held. kill_stored_sidecar reads the pid from the stored child,
 * logs it, kills the tree, then releases the handles and empties the slot, in that order.
 */
#include "shell/kill_process_tree.h"

#include <string>

#include "platform/diagnostic.h"
#include "platform/process_tree.h"

platform::ProcessCommand taskkill_command(uint32_t pid) {
  platform::ProcessCommand command = platform::make_process_command(platform::find_helper("taskkill"));
  platform::add_process_arg(command, "/F");
  platform::add_process_arg(command, "/T");
  platform::add_process_arg(command, "/PID");
  platform::add_process_arg(command, std::to_string(pid));
  command.stdin_mode = platform::Stdio::Inherit;
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  return command;
}

void kill_process_tree(uint32_t pid) {
  // The exit status does not matter. When taskkill cannot be started at all,
  // the same walk runs here, so that the tree is never left alive.
  auto outcome = platform::run_process_and_wait(taskkill_command(pid));
  if (outcome.ok()) return;
  platform::print_diagnostic("[zorla-desktop] Could not start taskkill: " + outcome.error() +
                             "; ending the process tree of PID " + std::to_string(pid) + " in-process");
  platform::end_process_tree(static_cast<int>(pid));
}

SidecarGuard kill_stored_sidecar(AppState& state, const std::string& line_start) {
  SidecarGuard guard = platform::acquire_lock(state.sidecar_process);
  if (guard.poisoned() || !guard->has_value()) return guard;
  const uint32_t pid = platform::child_process_id(**guard);
  platform::print_diagnostic(line_start + std::to_string(pid) + ")");
  kill_process_tree(pid);
  // Handles are released only after the kill returns, and the slot is emptied while the lock is
  // still held, so no other caller finds a record for a process that is being ended.
  platform::release_process_handles(std::move(**guard));
  guard->reset();
  return guard;
}
