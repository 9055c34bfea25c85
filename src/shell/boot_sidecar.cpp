/*
 * Starts the sidecar when the application starts: a pending update file first replaces the
 * executable, then the sidecar is started and stored in AppState, and its health is probed up to
 * timings.attempts times, each after a pause, with the main window sent to the sidecar's interface
 * on the first success.
 */
#include "shell/boot_sidecar.h"

#include <string>

#include "shell/sidecar.h"
#include "platform/debug_text.h"
#include "platform/diagnostic.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "platform/thread.h"
#include "types/app_state.h"

using platform::print_diagnostic;

namespace {

void apply_pending_update(const platform::Path& executable, const platform::Path& pending) {
  // No pending file means nothing to apply; an update is a move of that file onto the executable's
  // path.
  if (!platform::query_file_info(pending).ok()) return;
  print_diagnostic("[zorla-desktop] Found pending update: " + platform::path_debug_text(pending));
  if (platform::query_file_info(executable).ok()) {
    // The erase's result is not checked; only the move's result decides which message is printed.
    [[maybe_unused]] auto removed = platform::erase_file(executable);
  }
  auto moved = platform::move_file(pending, executable);
  if (moved.ok()) {
    print_diagnostic("[zorla-desktop] Applied sidecar update");
  } else {
    print_diagnostic("[zorla-desktop] Failed to apply sidecar update");
  }
}

void show_sidecar_interface(const platform::AppHandle& app) {
  auto window = platform::find_window(app, "main");
  if (!window) return;
  [[maybe_unused]] auto delivered = platform::eval_script(*window, kNavigateToSidecarScript);
  print_diagnostic("[zorla-desktop] Navigated webview to sidecar UI");
}

}  // namespace

void boot_sidecar(platform::AppHandle app, platform::Path data_dir, BootTimings timings) {
  if (data_dir.empty()) {
    print_diagnostic("[zorla-desktop] Sidecar not found, skipping auto-start");
    return;
  }
  const platform::Path executable = sidecar_executable_path(data_dir);
  apply_pending_update(executable, pending_update_path(executable));

  if (!platform::query_file_info(executable).ok()) {
    print_diagnostic("[zorla-desktop] Sidecar not found, skipping auto-start");
    return;
  }

  print_diagnostic("[zorla-desktop] Starting sidecar: " + platform::path_debug_text(executable));
  auto state = platform::get_managed_state<AppState>(app);
  // A missing AppState ends this thread or task with a stop rather than a quiet skip.
  if (!state) platform::stop("state not managed for the type AppState");
  auto started = start_and_store_sidecar(*state, executable);
  if (!started) {
    print_diagnostic("[zorla-desktop] Failed to start sidecar: " + started.error());
    return;
  }
  print_diagnostic("[zorla-desktop] Sidecar started (PID " + std::to_string(started->pid) + ")");
  // The process started but its record was not stored because the lock was poisoned; its id is
  // printed first, then the stop.
  if (!started->stored) platform::stop(std::string("sidecar_process: ") + kPoisonedLockText);

  // Each attempt pauses before it probes, so with 3 attempts of 1 s each, failing takes at least 3
  // s plus the probe timeouts.
  for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
    timings.pause_thread(timings.pause);
    if (timings.probe(timings.probe_timeout)) {
      print_diagnostic("[zorla-desktop] Sidecar health: OK (attempt " + std::to_string(attempt) + ")");
      show_sidecar_interface(app);
      return;
    }
  }
  print_diagnostic("[zorla-desktop] Sidecar health: FAILED after 30s");
}
