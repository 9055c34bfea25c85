// The invoke round trip page -> native -> page for get_settings, against the
// floor: a bare fetch of the command scheme, answered with a fixed body at
// once, with no bridge script and no extra headers. The same fixed answer
// through the bridge is shown beside them. Then both again while two
// start_sidecar probes hang on a full backlog and two delete_sidecar kills run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include "../../tests/support/test_window_app.h"
#include "commands/dispatcher.h"
#include "commands/sidecar.h"
#include "platform/builtin/builtin.h"
#include "platform/framework/app.h"
#include "shell/sidecar.h"
#include "platform/exit.h"
#include "platform/framework/app.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "types/app_state.h"

namespace {

// The page runs by itself once loaded. It makes 200 warm-up calls of each subject, then times
// sequential batches of 50 calls (mean ms per call) and parallel runs of 1000 calls in flight
// (calls per second). It then invokes bench_busy, runs the busy rounds, and sends every list to
// bench_report, whose handler ends the process.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
// The page clock ticks in whole milliseconds: time batches of calls. The
// subjects take turns batch by batch, so a drift of the machine's speed
// falls on all of them alike.
const ROUNDS = 60, BATCH = 50, PARALLEL_ROUNDS = 9, PARALLEL = 1000;
const subjects = {
  // The bare transport: a plain fetch of the command scheme, answered at once with a fixed body.
  bare: () => fetch('ipc://localhost/json?bench_floor', {method: 'POST', body: '{}'}).then(r => r.text()),
  // The same fixed answer through the bridge script.
  bridge: () => window.__ZORLA__.invoke('bench_floor', {}),
  command: () => window.__ZORLA__.invoke('get_settings', {}),
};
async function sequential(call) {
  const t = performance.now();
  for (let i = 0; i < BATCH; i++) await call();
  return (performance.now() - t) / BATCH;
}
async function parallel(call) {
  const t = performance.now();
  await Promise.all(Array.from({length: PARALLEL}, () => call()));
  return PARALLEL / ((performance.now() - t) / 1000);
}
// Round r starts with subject r, then the others in turn.
function inTurn(r) { const names = Object.keys(subjects); return names.map((_, i) => names[(r + i) % names.length]); }
(async () => {
  for (let i = 0; i < 200; i++) for (const call of Object.values(subjects)) await call();
  const result = {};
  const record = (key, value) => (result[key] = result[key] || []).push(value);
  for (let r = 0; r < ROUNDS; r++) for (const name of inTurn(r)) record(name + '_ms', await sequential(subjects[name]));
  for (let r = 0; r < PARALLEL_ROUNDS; r++) for (const name of inTurn(r)) record(name + '_per_s', await parallel(subjects[name]));
  await window.__ZORLA__.invoke('bench_busy', {});
  for (let r = 0; r < ROUNDS; r++) {
    for (const name of r % 2 ? ['bare', 'command'] : ['command', 'bare']) record('busy_' + name + '_ms', await sequential(subjects[name]));
  }
  await window.__ZORLA__.invoke('bench_report', result);
})();
</script></body></html>)HTML";

// The vector is sorted as a copy. For an even count this returns the upper of the two middle
// values, so 60 rounds give the 31st smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// --- the busy case ------------------------------------------------------------

// A listener on the sidecar's port that never accepts, its backlog of one
// filled by two connections, so that every probe hangs until its time-out.
void fill_sidecar_backlog() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSidecarPort);
  ::inet_pton(AF_INET, kSidecarHost, &address.sin_addr);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // If the port cannot be bound, the busy case cannot be staged, so the benchmark exits with
  // status 2.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
    std::cerr << "cannot listen on 127.0.0.1:9379\n";
    platform::exit_process(2);
  }
  // The listener and both fillers stay open for the life of the process. Closing them would free
  // the backlog and let the probes connect.
  for (int i = 0; i < 2; ++i) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
}

// These pids are killed with SIGKILL in end_busy_case: the sleeper holding the copied executable,
// plus the process last stored in the sidecar slot.
std::vector<int> spare_processes;  // ended before the report exits

// Starts the program with the one argument 600, which keeps a sleep binary running for ten
// minutes. A failed start exits with status 2.
platform::ChildProcess spawn_sleeper(const std::filesystem::path& program) {
  auto child = platform::spawn_process(platform::ProcessCommand{
      program.string(), {"600"}, platform::Stdio::Inherit, platform::Stdio::Null, platform::Stdio::Null});
  if (!child) {
    std::cerr << "cannot start " << program << ": " << child.error() << "\n";
    platform::exit_process(2);
  }
  return std::move(child).value();
}

// start_sidecar with the shipped probe time-out, again and again: each call's
// probe hangs for 2 s; the call then starts nothing.
platform::Task<void> hanging_starts(platform::AppHandle app, StateRef state) {
  SidecarCommandTimings timings;
  // The probe waits out the real probe with the given time-out and then reports true, whatever the
  // probe found.
  timings.probe = [](std::chrono::milliseconds timeout) -> platform::Task<bool> {
    co_await async_probe_sidecar(timeout);
    co_return true;
  };
  // Loops until the process exits after the report.
  for (;;) co_await start_sidecar(app, state, timings);
}

// delete_sidecar with a stored process to kill each time. The executable
// stays: a process of it keeps it busy, so its deletion is refused.
platform::Task<void> running_kills(platform::AppHandle app, StateRef state) {
  for (;;) {
    {
      // The guard lives only in this inner block, so the lock is released before delete_sidecar is
      // awaited.
      auto guard = platform::acquire_lock(state->sidecar_process);
      // A sleeper is stored only when the slot is empty, so each delete_sidecar call finds one
      // process to kill.
      if (!guard->has_value()) *guard = spawn_sleeper("/bin/sleep");
    }
    co_await delete_sidecar(app, state);
  }
}

void start_busy_case(const platform::AppHandle& app) {
  auto data_dir = platform::resolve_app_data_dir(app);
  // Without a data directory there is no place for the executable, so the benchmark exits with
  // status 2.
  if (!data_dir) platform::exit_process(2);
  std::filesystem::create_directories(*data_dir);
  const std::filesystem::path executable = sidecar_executable_path(*data_dir);
  // overwrite_existing lets a repeated run reuse the path.
  std::filesystem::copy_file("/bin/sleep", executable, std::filesystem::copy_options::overwrite_existing);
  // Running the copy keeps the executable busy. Its pid is kept so the report can kill it.
  spare_processes.push_back(spawn_sleeper(executable).pid());
  fill_sidecar_backlog();
  StateRef state = platform::get_managed_state<AppState>(app);
  // Two of each task, each with its own cloned handle. They run while the page measures.
  for (int i = 0; i < 2; ++i) {
    platform::start_task(hanging_starts(platform::clone_app_handle(app), state));
    platform::start_task(running_kills(platform::clone_app_handle(app), state));
  }
}

void end_busy_case(const platform::AppHandle& app) {
  StateRef state = platform::get_managed_state<AppState>(app);
  // The slot is read under its lock, so the process last stored by running_kills is killed too.
  auto guard = platform::acquire_lock(state->sidecar_process);
  if (guard->has_value()) spare_processes.push_back(static_cast<int>(platform::child_process_id(**guard)));
  for (int pid : spare_processes) ::kill(pid, SIGKILL);
}

// Handles the three bench names itself and passes every other name, get_settings included, to the
// real dispatcher.
bool bench_handler(platform::Invocation& call) {
  if (call.command == "bench_busy") {
    start_busy_case(platform::AppHandle(call.app));
    // The page awaits this reply, so its busy rounds start only after the tasks have been started.
    platform::respond_to_invoke(call.responder, nlohmann::json(nullptr));
    return true;
  }
  if (call.command == "bench_floor") {
    // A fixed answer with no state read, so this path times the bridge alone.
    platform::respond_to_invoke(call.responder, nlohmann::json{{"has_key", false}});
    return true;
  }
  if (call.command == "bench_report") {
    // The body is the page's result object: each key holds the list of values recorded under it.
    auto r = std::get<nlohmann::json>(call.body);
    double bare_ms = median(r["bare_ms"]), bridge_ms = median(r["bridge_ms"]), command_ms = median(r["command_ms"]);
    double bare_rate = median(r["bare_per_s"]), bridge_rate = median(r["bridge_per_s"]);
    double command_rate = median(r["command_per_s"]);
    double busy_bare_ms = median(r["busy_bare_ms"]), busy_command_ms = median(r["busy_command_ms"]);
    // For example, 0.5 ms against 0.42 ms gives 1.19, which is within the 1.25 target.
    double latency_ratio = command_ms / bare_ms, rate_ratio = command_rate / bare_rate;
    double busy_ratio = busy_command_ms / busy_bare_ms;
    // Kills the sleepers before output and exit, so none outlives the benchmark.
    end_busy_case(platform::AppHandle(call.app));
    const bool met = latency_ratio <= 1.25 && rate_ratio >= 0.8 && busy_ratio <= 1.25;
    std::cout << "sequential median: get_settings " << command_ms << " ms, bare fetch " << bare_ms
              << " ms, bridge floor " << bridge_ms << " ms\n"
              << "  get_settings / bare fetch " << latency_ratio << " (target <= 1.25), / bridge floor "
              << command_ms / bridge_ms << "\n"
              << "parallel throughput: get_settings " << command_rate << "/s, bare fetch " << bare_rate
              << "/s, bridge floor " << bridge_rate << "/s\n"
              << "  get_settings / bare fetch " << rate_ratio << " (target >= 0.8), / bridge floor "
              << command_rate / bridge_rate << "\n"
              << "sequential median while two probes hang and two kills run: get_settings " << busy_command_ms
              << " ms, bare fetch " << busy_bare_ms << " ms\n"
              << "  get_settings / bare fetch " << busy_ratio << " (target <= 1.25)\n"
              << (met ? "targets met" : "targets NOT met") << std::endl;
    platform::exit_process(met ? 0 : 1);
  }
  return command_dispatcher(call);
}

}  // namespace

int main() {
  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_core_command_sets(builder);
  platform::register_managed_state(builder, std::make_shared<AppState>(""));
  platform::register_invoke_handler(builder, bench_handler);
  // Runs a window showing kPage. bench_handler receives the page's invokes.
  return test_support::run_window_app(std::move(builder), kPage);
}
