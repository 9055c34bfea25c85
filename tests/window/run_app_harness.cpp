// run_app as the program runs it, with one piece replaced, chosen by the
// first argument:
//   key          the set-up hook writes "KEY [<the state's API key>]" and ends with 0
//   setup-error  the set-up hook fails with the error "no tray today"
#include <iostream>
#include <string>

#include "lib/run_app.h"
#include "platform/diagnostic.h"
#include "platform/exit.h"
#include "platform/lock.h"
#include "platform/stop.h"
#include "types/app_state.h"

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
  } else {
    std::cerr << "unknown mode\n";
    return 2;
  }
  platform::run_guarded_on_main([&] { run_app(std::move(pieces)); });
}
