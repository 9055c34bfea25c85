#include "commands/download.h"

using platform::Task;

Task<CommandResult> download_setup_file(platform::AppHandle, std::string, std::optional<std::string>) {
  co_return platform::make_error("download_setup_file is not built yet");
}
Task<CommandResult> get_download_progress(StateRef, std::string) { co_return platform::make_error("get_download_progress is not built yet"); }
