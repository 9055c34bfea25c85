/*
 * Derives the sidecar's paths, probes its loopback address for readiness, builds its process
 * command and starts it under the shared state's lock. The API key sits in a function-local static
 * that set_sidecar_api_key fills and sidecar_command reads, so each start uses whatever key was
 * set before it.
 */
#include "shell/sidecar.h"

#include "platform/net.h"

platform::Path sidecar_executable_path(const platform::Path& data_dir) {
  return platform::append_path(data_dir, kSidecarFileName);
}

platform::Path pending_update_path(const platform::Path& executable) {
  platform::Path pending = executable;
  // The suffix joins the file name itself: …/litert-sidecar.exe becomes …/litert-sidecar.exe.new,
  // not a path with a new component.
  pending += kPendingUpdateSuffix;
  return pending;
}

bool probe_sidecar(uint64_t timeout_seconds) {
  // Whole seconds are widened to milliseconds, so 3 becomes 3000 ms on the same probe.
  return probe_sidecar(std::chrono::milliseconds(std::chrono::seconds(timeout_seconds)));
}

bool probe_sidecar(std::chrono::milliseconds timeout) { return platform::tcp_probe(kSidecarHost, kSidecarPort, timeout); }

platform::Task<bool> async_probe_sidecar(std::chrono::milliseconds timeout) {
  return platform::async_tcp_probe(kSidecarHost, kSidecarPort, timeout);
}

namespace {

std::optional<std::string>& sidecar_api_key() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

void set_sidecar_api_key(std::optional<std::string> value) { sidecar_api_key() = std::move(value); }

platform::ProcessCommand sidecar_command(const platform::Path& executable) {
  platform::ProcessCommand command = platform::make_process_command(executable);
  command.stdin_mode = platform::Stdio::Inherit;
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  command.ends_with_app = true;
  if (const auto& key = sidecar_api_key()) command.added_env.emplace_back(kApiKeyVariable, *key);
  return command;
}

platform::Result<StartedSidecar> start_and_store_sidecar(AppState& state, const platform::Path& executable) {
  // The lock is taken before the spawn, so no handler can take the record out between the process
  // starting and its record being stored.
  auto guard = platform::acquire_lock(state.sidecar_process);
  auto child = platform::spawn_process(sidecar_command(executable));
  if (!child) return platform::make_error(child.error());
  const uint32_t pid = platform::child_process_id(*child);
  if (guard.poisoned()) {
    platform::release_lock(guard);
    platform::release_process_handles(std::move(child).value());
    return StartedSidecar{pid, false};
  }
  if (guard->has_value()) platform::release_process_handles(std::move(**guard));
  *guard = std::move(child).value();
  return StartedSidecar{pid, true};
}
