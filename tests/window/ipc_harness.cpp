// Runs the real window with a test page in place of the bootstrap page. The
// page calls commands through the bridge and reports what it saw with the
// command "test_report"; every call that reaches the dispatcher is printed.
#include <cstdlib>
#include <thread>

#include "../support/test_window_app.h"
#include "platform/builtin/builtin.h"
#include "platform/framework/app.h"
#include "platform/env.h"
#include "types/app_state.h"

namespace {

std::string test_page(const std::string& remote_url) {
  return R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body><script>
const outcomes = [];
async function call(name, args) {
  try { outcomes.push({name, ok: true, value: await window.__ZORLA__.invoke(name, args)}); }
  catch (e) { outcomes.push({name, ok: false, value: e}); }
}
(async () => {
  await call('get_settings', {});
  await call('get_api_key', {});
  await call('Get_settings', {});
  await call('get_settings ', {});
  await call('get_download_progress', new Uint8Array([1, 2, 3]));
  await call('get_settings', new Uint8Array([1]).buffer);
  await call('save_settings', {apiKey: 5});
  await call('save_settings', {state: 'x', apiKey: '  spaced  '});
  await call('get_api_key', {});
  await call('window:set_title', {title: 'x'});
  const events = [];
  const all = new Promise(resolve => window.__ZORLA__.listen('test-event', e => {
    events.push(e.payload);
    if (events.length === 20) resolve(events);
  }));
  await call('test_emit', {});
  outcomes.push({name: 'events', ok: true, value: await all});
  await window.__ZORLA__.invoke('test_report', outcomes);
  const remote = ')HTML" + remote_url + R"HTML(';
  if (remote) location.href = remote;
})();
</script></body></html>)HTML";
}

bool test_invoke_handler(platform::Invocation& call) {
  if (call.command == "test_emit") {
    platform::AppHandle app(call.app);
    // From another thread, in quick succession: they arrive in the order sent.
    std::thread([app] {
      for (int n = 1; n <= 20; n++) (void)platform::emit_event(app, "test-event", {{"n", n}, {"from", "native"}});
    }).detach();
    platform::respond_to_invoke(call.responder, nlohmann::json(nullptr));
    return true;
  }
  return test_support::report_or_dispatch(call);
}

}  // namespace

int main() {
  const char* remote = std::getenv("TEST_REMOTE_URL");
  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_core_command_sets(builder);
  auto key = platform::read_env_var("ZORLA_API_KEY");
  platform::register_managed_state(builder, std::make_shared<AppState>(key ? key.value() : ""));
  platform::register_invoke_handler(builder, test_invoke_handler);
  return test_support::run_window_app(std::move(builder), test_page(remote != nullptr ? remote : ""));
}
