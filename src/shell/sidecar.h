#pragma once
// What the application relies on about the sidecar: its file, its address,
// how it is started and how readiness is probed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "types/app_state.h"

inline constexpr const char* kSidecarFileName = "litert-sidecar.exe";
// A pending update: the executable's full path with this appended.
inline constexpr const char* kPendingUpdateSuffix = ".new";
inline constexpr const char* kSidecarHost = "127.0.0.1";
inline constexpr uint16_t kSidecarPort = 9379;
inline constexpr const char* kSidecarUrl = "http://127.0.0.1:9379";
inline constexpr const char* kSidecarHealthUrl = "http://127.0.0.1:9379/health";
inline constexpr const char* kApiKeyVariable = "ZORLA_API_KEY";

// The executable inside the data folder.
platform::Path sidecar_executable_path(const platform::Path& data_dir);
// The executable's path with ".new" appended.
platform::Path pending_update_path(const platform::Path& executable);

// One connection attempt to the sidecar's address: ready when it opens.
bool probe_sidecar(uint64_t timeout_seconds);
bool probe_sidecar(std::chrono::milliseconds timeout);
// The same attempt, for tasks: it holds no thread while it waits.
platform::Task<bool> async_probe_sidecar(std::chrono::milliseconds timeout);

// The start of the sidecar: its full path, no arguments, standard input
// inherited, output and error discarded, and ZORLA_API_KEY in its
// environment as the application found it (see set_sidecar_api_key); it ends
// with the application.
platform::ProcessCommand sidecar_command(const platform::Path& executable);

// The bytes of ZORLA_API_KEY as the application's environment held them at
// start, for the sidecar alone; none leaves the variable out. Set once, by
// run_app, before any sidecar starts.
void set_sidecar_api_key(std::optional<std::string> value);

// Starts the sidecar and stores its record under one hold of the
// sidecar_process lock, so that whoever takes the record out (the close and
// exit handlers, delete_sidecar) finds every sidecar that has started. An
// older record is released (that process runs on, untracked). With the lock
// poisoned the new record is released unstored and its process runs on.
struct StartedSidecar {
  uint32_t pid;
  bool stored;
};
platform::Result<StartedSidecar> start_and_store_sidecar(AppState& state, const platform::Path& executable);
