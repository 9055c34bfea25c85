/*
 * Assembles the application: commands, plugins, state holding the API key, the invoke handler and
 * the setup hook are registered, then the context is made on a named thread with an 8 MiB stack,
 * and the event loop runs the built application.
 */
#include "run_app.h"

#include "commands/dispatcher.h"
#include "shell/setup.h"
#include "shell/sidecar.h"
#include "shell/window_handlers.h"
#include "platform/builtin/builtin.h"
#include "platform/framework/app.h"
#include "platform/diagnostic.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/builtin/plugins.h"
#include "platform/stop.h"
#include "platform/thread.h"
#include "static_config.h"
#include "types/app_state.h"

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

}  // namespace

std::string take_api_key() {
  std::optional<std::string> bytes = platform::take_env_var(kApiKeyVariable);
  auto text = platform::env_text(bytes);
  // The text is taken from the bytes before they are moved away; the sidecar gets the raw bytes
  // even when they are not valid UTF-8.
  set_sidecar_api_key(std::move(bytes));
  return text ? std::move(text).value() : std::string();
}

void run_app(AppPieces pieces) {
  using namespace platform;
  AppBuilder builder = create_app_builder();
  register_core_command_sets(builder);
  register_plugin(builder, url_opener_plugin());
  register_plugin(builder, program_launcher_plugin());
  register_managed_state(builder, std::make_shared<AppState>(take_api_key()));
  register_invoke_handler(builder, command_dispatcher);
  register_setup_hook(builder, std::move(pieces.setup_hook));

  auto thread = start_thread(std::string("zorla-config"), kConfigThreadStack,
                             [assets = embedded_assets(), body = std::move(pieces.context_thread_main)]() mutable {
                               return body(std::move(assets));
                             });
  if (!thread) stop("unable to create thread with 8MiB stack: " + thread.error());
  // Blocks until the configuration thread ends; no value means its body stopped, because
  // run_guarded_on_thread caught the exception and the result was never filled.
  std::optional<AppContext> context = wait_thread(std::move(thread).value());
  if (!context) {
    print_diagnostic("failed to create the application context: the configuration thread ended abnormally");
    exit_process(kStopExitCode);
  }

  // The builder and context are both consumed here, so a failed build cannot be retried.
  auto app = build_app(std::move(builder), std::move(*context));
  if (!app) stop("error while building the application: " + app.error());
  run_event_loop(std::move(app).value(), run_event_handler);
}
