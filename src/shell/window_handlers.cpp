#include "shell/window_handlers.h"

#include "shell/kill_process_tree.h"
#include "platform/exit.h"
#include "platform/stop.h"
#include "types/app_state.h"

using namespace platform;

namespace {

std::shared_ptr<AppState> required_state(const AppHandle& app) {
  auto state = get_managed_state<AppState>(app);
  if (!state) stop("state not managed for field `AppState`");
  return state;
}

// The exit road keeps the sidecar_process lock until the process ends: a
// start-up thread or start_sidecar that comes after it waits and starts
// nothing.
void keep_until_exit(SidecarGuard guard) {
  static std::optional<SidecarGuard> kept;
  kept.emplace(std::move(guard));
}

}  // namespace

void main_window_event_handler(const WindowHandle& window, const AppHandle& app, const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) {
    SidecarGuard kept = kill_stored_sidecar(*required_state(app), "[zorla-desktop] Killing sidecar on close (PID ");
    exit_process(0);
  }
  Result<bool> minimized = query_window_minimized(window);
  if (minimized && minimized.value()) (void)hide_window(window);
}

void run_event_handler(const AppHandle& app, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  keep_until_exit(kill_stored_sidecar(*required_state(app), "[zorla-desktop] Killing sidecar (PID "));
}
