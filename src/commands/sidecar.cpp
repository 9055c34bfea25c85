#include "commands/sidecar.h"

#include <string>

#include "shell/kill_process_tree.h"
#include "shell/sidecar.h"
#include "platform/debug_text.h"
#include "platform/diagnostic.h"
#include "platform/exit.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

using platform::print_diagnostic;
using platform::Task;

namespace {

platform::Error data_dir_error(const std::string& text) {
  return platform::make_error("Failed to get app data dir: " + platform::describe_framework_error(platform::Error{text}));
}

}  // namespace

Task<CommandResult> start_sidecar(platform::AppHandle app, StateRef state, SidecarCommandTimings timings) {
  auto data_dir = platform::resolve_app_data_dir(app);
  if (!data_dir) co_return data_dir_error(data_dir.error());

  const platform::Path executable = sidecar_executable_path(*data_dir);
  if (!platform::query_file_info(executable).ok()) {
    co_return platform::make_error("Sidecar executable not found. Please download it from settings.");
  }

  if (co_await timings.probe(timings.running_probe_timeout)) {
    co_return json{{"started", true}, {"already_running", true}};
  }

  // The start and the lock (which a kill may hold until taskkill has ended)
  // are waited for on the blocking pool, so that the task thread stays free.
  auto start = [&] { return start_and_store_sidecar(*state, executable); };
  auto started = co_await platform::run_blocking_work(start);
  if (!started) co_return platform::make_error("Failed to start sidecar: " + started.error());
  const uint32_t pid = started->pid;
  if (!started->stored) co_return poisoned_lock_error();

  co_await timings.delay(timings.start_wait);
  const bool healthy = co_await timings.probe(timings.health_probe_timeout);
  co_return json{{"started", true}, {"pid", pid}, {"healthy", healthy}};
}

Task<CommandResult> delete_sidecar(platform::AppHandle app, StateRef state, SidecarCommandTimings timings) {
  // The lock, held across the whole taskkill run, and the run itself are
  // waited for on the blocking pool.
  auto kill = [&] { kill_stored_sidecar(*state, "[zorla-desktop] Killing sidecar for update (PID ").release(); };
  co_await platform::run_blocking_work(kill);

  co_await timings.delay(timings.delete_wait);

  auto data_dir = platform::resolve_app_data_dir(app);
  if (!data_dir) co_return data_dir_error(data_dir.error());

  const platform::Path executable = sidecar_executable_path(*data_dir);
  if (platform::query_file_info(executable).ok()) {
    auto erased = platform::erase_file(executable);
    if (!erased) co_return platform::make_error("Failed to delete sidecar: " + erased.error());
    print_diagnostic("[zorla-desktop] Deleted sidecar: " + platform::path_debug_text(executable));
  }
  co_return json{{"deleted", true}};
}

Task<CommandResult> restart_app(platform::AppHandle) {
  print_diagnostic("[zorla-desktop] Force-quitting app for restart");
  // The sidecar is not ended: the next start of the application finds it.
  platform::leave_children_running();
  platform::exit_process(0);
  co_return json(nullptr);  // not reached
}
