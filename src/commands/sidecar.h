#pragma once
// Page commands that start, delete and restart: the sidecar on demand, its
// removal for an update, and the application's own end for a restart.
#include <chrono>
#include <functional>

#include "commands/command.h"
#include "shell/sidecar.h"

// The shipped values are these defaults. The probes and waits are the
// platform's own unless a test watches them; neither holds a task thread.
struct SidecarCommandTimings {
  std::chrono::milliseconds running_probe_timeout{2000};  // is one already answering?
  std::chrono::milliseconds start_wait{3000};             // after starting, before the health probe
  std::chrono::milliseconds health_probe_timeout{3000};
  std::chrono::milliseconds delete_wait{500};  // after the kill, before the file is deleted
  std::function<platform::Task<bool>(std::chrono::milliseconds)> probe = async_probe_sidecar;
  std::function<platform::Task<void>(std::chrono::milliseconds)> delay = platform::async_delay;
};

platform::Task<CommandResult> start_sidecar(platform::AppHandle app, StateRef state,
                                            SidecarCommandTimings timings = {});
platform::Task<CommandResult> delete_sidecar(platform::AppHandle app, StateRef state,
                                             SidecarCommandTimings timings = {});
// Never answers: the process ends with exit code 0.
platform::Task<CommandResult> restart_app(platform::AppHandle app);
