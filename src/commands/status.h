#pragma once
#include <optional>
#include <string>

#include "commands/command.h"
#include "platform/fs.h"

// The name of the model file in `folder`, or none.
std::optional<std::string> find_model_file(const platform::Path& folder);

platform::Task<CommandResult> get_setup_status(platform::AppHandle app);
platform::Task<CommandResult> get_model_status(platform::AppHandle app);
