#pragma once
// The start-up thread: applies a pending update of the sidecar, starts it,
// waits until it accepts connections and points the window at its interface.
#include <chrono>

#include "platform/framework/app.h"
#include "platform/fs.h"

struct BootTimings {
  std::chrono::milliseconds pause{3000};          // before each probe
  std::chrono::milliseconds probe_timeout{3000};  // of each probe
  int attempts = 10;
};

inline constexpr const char* kNavigateToSidecarScript = "window.location.href = 'http://127.0.0.1:9379'";

// The thread's body. An empty `data_dir` means the data folder could not be
// resolved: the sidecar counts as missing.
void boot_sidecar(platform::AppHandle app, platform::Path data_dir, BootTimings timings = {});
