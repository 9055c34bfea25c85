// The invoke round trip page -> native -> page for get_settings, against the
// floor: a bare fetch of the command scheme, answered with a fixed body at
// once, with no bridge script and no extra headers. The same fixed answer
// through the bridge is shown beside them.
#include <algorithm>
#include <iostream>
#include <vector>

#include "../../tests/support/test_window_app.h"
#include "commands/dispatcher.h"
#include "platform/builtin/builtin.h"
#include "platform/framework/app.h"
#include "platform/exit.h"
#include "types/app_state.h"

namespace {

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
  await window.__ZORLA__.invoke('bench_report', result);
})();
</script></body></html>)HTML";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool bench_handler(platform::Invocation& call) {
  if (call.command == "bench_floor") {
    platform::respond_to_invoke(call.responder, nlohmann::json{{"has_key", false}});
    return true;
  }
  if (call.command == "bench_report") {
    auto r = std::get<nlohmann::json>(call.body);
    double bare_ms = median(r["bare_ms"]), bridge_ms = median(r["bridge_ms"]), command_ms = median(r["command_ms"]);
    double bare_rate = median(r["bare_per_s"]), bridge_rate = median(r["bridge_per_s"]);
    double command_rate = median(r["command_per_s"]);
    double latency_ratio = command_ms / bare_ms, rate_ratio = command_rate / bare_rate;
    std::cout << "sequential median: get_settings " << command_ms << " ms, bare fetch " << bare_ms
              << " ms, bridge floor " << bridge_ms << " ms\n"
              << "  get_settings / bare fetch " << latency_ratio << " (target <= 1.25), / bridge floor "
              << command_ms / bridge_ms << "\n"
              << "parallel throughput: get_settings " << command_rate << "/s, bare fetch " << bare_rate
              << "/s, bridge floor " << bridge_rate << "/s\n"
              << "  get_settings / bare fetch " << rate_ratio << " (target >= 0.8), / bridge floor "
              << command_rate / bridge_rate << "\n"
              << (latency_ratio <= 1.25 && rate_ratio >= 0.8 ? "targets met" : "targets NOT met") << std::endl;
    platform::exit_process(latency_ratio <= 1.25 && rate_ratio >= 0.8 ? 0 : 1);
  }
  return command_dispatcher(call);
}

}  // namespace

int main() {
  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_core_command_sets(builder);
  platform::register_managed_state(builder, std::make_shared<AppState>(""));
  platform::register_invoke_handler(builder, bench_handler);
  return test_support::run_window_app(std::move(builder), kPage);
}
