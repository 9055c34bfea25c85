#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/lock.h"
#include "platform/process.h"
#include "types/app_state.h"

// taskkill "/F" "/T" "/PID" <pid>: output and error to the null device,
// standard input inherited; the stand-in from the helper folder, else beside
// the executable (platform::find_helper).
platform::ProcessCommand taskkill_command(uint32_t pid);

// Ends the process and all its descendants with taskkill and waits for it,
// without a time limit; its exit status is ignored. When taskkill cannot be
// started, a diagnostic line says so and the tree is ended in-process with
// the same freeze-then-kill walk (platform/process_tree.h).
void kill_process_tree(uint32_t pid);

using SidecarGuard = platform::LockGuard<std::optional<platform::ChildProcess>>;

// Takes the stored sidecar out of `state`, writes `line_start` followed by its
// process id and ")", ends its tree and releases its handles, holding the lock
// for the whole kill. Nothing happens when no sidecar is stored or the lock is
// poisoned. Returns the lock, still held.
SidecarGuard kill_stored_sidecar(AppState& state, const std::string& line_start);
