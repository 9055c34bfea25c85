// run_app as the program runs it, with one piece replaced, chosen by the
// first argument:
//   key          the set-up hook writes "KEY [<the state's API key>]" and ends with 0
//   setup-error  the set-up hook fails with the error "no tray today"
//   restart      the shipped set-up; then, once the file named by
//                ZORLA_RESTART_REQUEST exists, restart_app runs as the page's
//                button runs it
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "commands/sidecar.h"
#include "shell/setup.h"
#include "platform/runtime.h"

#include "run_app.h"
#include "platform/diagnostic.h"
#include "platform/exit.h"
#include "platform/lock.h"
#include "platform/stop.h"
#include "types/app_state.h"

namespace {

platform::Task<void> restart(platform::AppHandle app) { co_await restart_app(std::move(app)); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  AppPieces pieces;
  if (mode == "key") {
    pieces.setup_hook = [](platform::App& app) -> platform::Result<void> {
      auto state = platform::get_managed_state<AppState>(app.handle());
      // The key's bytes as they are: a diagnostic line would escape its control characters.
      std::cerr << "KEY [" << *platform::acquire_lock(state->api_key) << "]" << std::endl;
      platform::exit_process(0);
    };
  } else if (mode == "setup-error") {
    pieces.setup_hook = [](platform::App&) -> platform::Result<void> { return platform::make_error("no tray today"); };
  } else if (mode == "restart") {
    pieces.setup_hook = [](platform::App& app) -> platform::Result<void> {
      auto result = setup_app(app);
      const char* request = std::getenv("ZORLA_RESTART_REQUEST");
      std::thread([app = platform::clone_app_handle(app.handle()), request = std::string(request ? request : "")] {
        while (!std::filesystem::exists(request)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        platform::start_task(restart(app));
      }).detach();
      return result;
    };
  } else {
    std::cerr << "unknown mode\n";
    return 2;
  }
  platform::run_guarded_on_main([&] { run_app(std::move(pieces)); });
}
