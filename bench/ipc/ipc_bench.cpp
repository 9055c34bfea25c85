// The invoke round trip page -> native -> page for get_settings, against the
// floor: the same scheme answered with a fixed body at once.
#include <algorithm>
#include <iostream>
#include <vector>

#include "../../tests/support/test_window_app.h"
#include "commands/dispatcher.h"
#include "platform/framework/app.h"
#include "platform/exit.h"
#include "types/app_state.h"

namespace {

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
// The page clock ticks in whole milliseconds: time batches of calls.
const ROUNDS = 3, BATCHES = 20, BATCH = 100, PARALLEL = 2000;
const invoke = (name) => window.__ZORLA__.invoke(name, {});
function median(values) { const s = [...values].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }
async function sequential(name) {
  const times = [];
  for (let b = 0; b < BATCHES; b++) {
    const t = performance.now();
    for (let i = 0; i < BATCH; i++) await invoke(name);
    times.push((performance.now() - t) / BATCH);
  }
  return median(times);
}
async function parallel(name) {
  const t = performance.now();
  await Promise.all(Array.from({length: PARALLEL}, () => invoke(name)));
  return PARALLEL / ((performance.now() - t) / 1000);
}
(async () => {
  for (let i = 0; i < 200; i++) { await invoke('bench_floor'); await invoke('get_settings'); }
  const result = {floor_ms: [], command_ms: [], floor_per_s: [], command_per_s: []};
  for (let r = 0; r < ROUNDS; r++) {
    result.floor_ms.push(await sequential('bench_floor'));
    result.command_ms.push(await sequential('get_settings'));
    result.floor_per_s.push(await parallel('bench_floor'));
    result.command_per_s.push(await parallel('get_settings'));
  }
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
    double floor_ms = median(r["floor_ms"]), command_ms = median(r["command_ms"]);
    double floor_rate = median(r["floor_per_s"]), command_rate = median(r["command_per_s"]);
    double latency_ratio = command_ms / floor_ms, rate_ratio = command_rate / floor_rate;
    std::cout << "sequential median: get_settings " << command_ms << " ms, floor " << floor_ms << " ms, ratio "
              << latency_ratio << " (target <= 1.25)\n"
              << "parallel throughput: get_settings " << command_rate << "/s, floor " << floor_rate
              << "/s, ratio " << rate_ratio << " (target >= 0.8)\n"
              << (latency_ratio <= 1.25 && rate_ratio >= 0.8 ? "targets met" : "targets NOT met") << std::endl;
    platform::exit_process(latency_ratio <= 1.25 && rate_ratio >= 0.8 ? 0 : 1);
  }
  return command_dispatcher(call);
}

}  // namespace

int main() {
  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_managed_state(builder, std::make_shared<AppState>(""));
  platform::register_invoke_handler(builder, bench_handler);
  return test_support::run_window_app(std::move(builder), kPage);
}
