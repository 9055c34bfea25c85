// Commands whose work is not built yet answer an error that says so.
#include "commands/download.h"
#include "commands/sidecar.h"
#include "commands/status.h"

using platform::Task;

namespace {
// Every stub below answers through this, so each error reads "<name> is not built yet".
CommandResult not_built(const char* name) { return platform::make_error(std::string(name) + " is not built yet"); }
}  // namespace

// The stubs ignore their arguments, touch no state and finish at once with the error.
Task<CommandResult> start_sidecar(platform::AppHandle, StateRef) { co_return not_built("start_sidecar"); }
Task<CommandResult> delete_sidecar(platform::AppHandle, StateRef) { co_return not_built("delete_sidecar"); }
Task<CommandResult> restart_app(platform::AppHandle) { co_return not_built("restart_app"); }
Task<CommandResult> download_setup_file(platform::AppHandle, std::string, std::optional<std::string>) {
  co_return not_built("download_setup_file");
}
Task<CommandResult> get_download_progress(StateRef, std::string) { co_return not_built("get_download_progress"); }
// Unlike the others, this one is synchronous and reports no model file rather than an error.
std::optional<std::string> find_model_file(const platform::Path&) { return std::nullopt; }
Task<CommandResult> get_setup_status(platform::AppHandle) { co_return not_built("get_setup_status"); }
Task<CommandResult> get_model_status(platform::AppHandle) { co_return not_built("get_model_status"); }
