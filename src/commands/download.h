#pragma once
#include <optional>
#include <string>

#include "commands/command.h"

platform::Task<CommandResult> download_setup_file(platform::AppHandle app, std::string file_key,
                                                  std::optional<std::string> filename);
platform::Task<CommandResult> get_download_progress(StateRef state, std::string file_key);
