#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.h"

// `name` as one path segment of a URL: every byte but the letters, digits
// and "-._~!$&'()*+,;=@" percent-encoded (blank, "%", "#", "?", non-ASCII).
std::string url_path_segment(std::string_view name);

platform::Task<CommandResult> download_setup_file(platform::AppHandle app, std::string file_key,
                                                  std::optional<std::string> filename);
platform::Task<CommandResult> get_download_progress(StateRef state, std::string file_key);
