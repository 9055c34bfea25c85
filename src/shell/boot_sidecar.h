#pragma once
// The start-up thread: applies a pending update of the sidecar, starts it,
// waits until it accepts connections and points the window at its interface.
#include <chrono>
#include <functional>

#include "shell/sidecar.h"
#include "platform/framework/app.h"
#include "platform/fs.h"
#include "platform/thread.h"

// The probe loop: its shipped values are these defaults. The two waits are
// the platform's own unless a test watches them.
struct BootTimings {
  std::chrono::milliseconds pause{3000};          // before each probe
  std::chrono::milliseconds probe_timeout{3000};  // of each probe
  int attempts = 10;
  std::function<void(std::chrono::milliseconds)> pause_thread = platform::pause_thread;
  std::function<bool(std::chrono::milliseconds)> probe = [](std::chrono::milliseconds timeout) {
    return probe_sidecar(timeout);
  };
};

inline constexpr const char* kNavigateToSidecarScript = "window.location.href = 'http://127.0.0.1:9379'";

// The thread's body. An empty `data_dir` means the data folder could not be
// resolved: the sidecar counts as missing.
void boot_sidecar(platform::AppHandle app, platform::Path data_dir, BootTimings timings = {});
