/*
 * Event handlers that end the sidecar process when the application goes away. Closing the main
 * window and the run loop's exit both take the stored sidecar out of the shared AppState and end
 * its process tree. Closing also ends the process with exit code 0. A main window found minimised
 * is hidden.
 */
#include "lib/window_handlers.h"

#include <string>

#include "lib/kill_process_tree.h"
#include "platform/diagnostic.h"
#include "platform/exit.h"
#include "platform/stop.h"
#include "types/app_state.h"

using namespace platform;

namespace {

std::shared_ptr<AppState> required_state(const AppHandle& app) {
  auto state = get_managed_state<AppState>(app);
  // Without AppState neither handler can reach the sidecar, so a missing state stops the program.
  if (!state) stop("state not managed for field `AppState`");
  return state;
}

// Takes the stored sidecar out and ends its tree, holding the lock for the
// whole kill. A poisoned lock skips the kill.
void kill_stored_sidecar(AppState& state, const char* line_prefix) {
  auto guard = acquire_lock(state.sidecar_process);
  if (guard.poisoned()) return;
  if (guard->has_value()) {
    uint32_t pid = child_process_id(**guard);
    print_diagnostic(std::string(line_prefix) + std::to_string(pid) + ")");
    kill_process_tree(pid);
    // The handles are released only after taskkill has returned.
    release_process_handles(std::move(**guard));
  }
  guard->reset();
}

}  // namespace

void main_window_event_handler(const WindowHandle& window, const AppHandle& app, const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) {
    kill_stored_sidecar(*required_state(app), "[zorla-desktop] Killing sidecar on close (PID ");
    exit_process(0);
  }
  Result<bool> minimized = query_window_minimized(window);
  // A failed query counts as not minimised, and a failed hide is ignored.
  if (minimized && minimized.value()) (void)hide_window(window);
}

void run_event_handler(const AppHandle& app, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  kill_stored_sidecar(*required_state(app), "[zorla-desktop] Killing sidecar (PID ");
}
