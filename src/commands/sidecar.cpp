#include "commands/sidecar.h"

using platform::Task;

Task<CommandResult> start_sidecar(platform::AppHandle, StateRef) { co_return platform::make_error("start_sidecar is not built yet"); }
Task<CommandResult> delete_sidecar(platform::AppHandle, StateRef) { co_return platform::make_error("delete_sidecar is not built yet"); }
Task<CommandResult> restart_app(platform::AppHandle) { co_return platform::make_error("restart_app is not built yet"); }
