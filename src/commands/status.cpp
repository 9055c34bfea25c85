#include "commands/status.h"

using platform::Task;

std::optional<std::string> find_model_file(const platform::Path&) { return std::nullopt; }
Task<CommandResult> get_setup_status(platform::AppHandle) { co_return platform::make_error("get_setup_status is not built yet"); }
Task<CommandResult> get_model_status(platform::AppHandle) { co_return platform::make_error("get_model_status is not built yet"); }
