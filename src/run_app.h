#pragma once
#include <functional>
#include <memory>
#include <string>

#include "shell/setup.h"
#include "platform/framework/app.h"
#include "platform/framework/context.h"
#include "static_config.h"

// The two pieces of the assembly that cannot fail with the shipped
// configuration. The program runs with these defaults; a test gives failing
// ones to walk the roads that a failure takes.
struct AppPieces {
  std::function<platform::AppContext(std::unique_ptr<platform::AssetTable>)> context_thread_main =
      generated_context_thread_main;
  platform::SetupHook setup_hook = setup_app;
};

// Assembles the application and runs its event loop; never returns.
[[noreturn]] void run_app(AppPieces pieces = {});

// Reads ZORLA_API_KEY once and takes it out of the process's environment, so
// that no child inherits it; its bytes go to the sidecar's environment alone
// (set_sidecar_api_key). The key's text: empty when the variable is absent or
// not valid UTF-8.
std::string take_api_key();
