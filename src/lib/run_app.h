#pragma once
#include <functional>
#include <memory>

#include "lib/setup.h"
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
