/*
 * Routes page invocations by name to the application's commands. command_dispatcher matches the
 * name and starts run_command as a separate task that owns the moved invocation. run_command
 * awaits run_matched, which reads the arguments, awaits the command and answers. Any exception on
 * that path becomes the call's error answer, except platform::Stop, which is rethrown.
 */
#include "commands/dispatcher.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "commands/download.h"
#include "commands/settings.h"
#include "commands/sidecar.h"
#include "commands/status.h"
#include "platform/stop.h"

using platform::AppHandle;
using platform::Invocation;
using platform::Task;

namespace {

// None marks an unknown name. It never reaches run_matched, because command_dispatcher returns
// before starting a task.
enum class Command {
  GetApiKey, RestartApp, GetSettings, SaveSettings, StartSidecar, DeleteSidecar,
  GetSetupStatus, GetModelStatus, DownloadSetupFile, GetDownloadProgress, None
};

// One length test, then byte-for-byte comparisons in a fixed order.
Command match_command(std::string_view name) {
  // Only names of the same length are compared in full; "get_settings", with 12 characters, needs
  // one comparison. A new command needs an enumerator, a case for its length and a branch in
  // run_matched.
  switch (name.size()) {
    case 11:
      if (name == "get_api_key") return Command::GetApiKey;
      if (name == "restart_app") return Command::RestartApp;
      break;
    case 12:
      if (name == "get_settings") return Command::GetSettings;
      break;
    case 13:
      if (name == "save_settings") return Command::SaveSettings;
      if (name == "start_sidecar") return Command::StartSidecar;
      break;
    case 14:
      if (name == "delete_sidecar") return Command::DeleteSidecar;
      break;
    case 16:
      if (name == "get_setup_status") return Command::GetSetupStatus;
      if (name == "get_model_status") return Command::GetModelStatus;
      break;
    case 19:
      if (name == "download_setup_file") return Command::DownloadSetupFile;
      break;
    case 21:
      if (name == "get_download_progress") return Command::GetDownloadProgress;
      break;
  }
  return Command::None;
}

StateRef managed_state(const AppHandle& app) { return platform::get_managed_state<AppState>(app); }

void answer(Invocation& call, CommandResult result) { platform::respond_to_invoke(call.responder, std::move(result)); }

// Takes the page arguments in order; the first that fails rejects the call.
Task<void> run_matched(Invocation& call, Command command) {
  // call refers into run_command's frame, which outlives this coroutine.
  AppHandle app(call.app);
  switch (command) {
    case Command::GetSettings:
      answer(call, co_await get_settings(managed_state(app)));
      break;
    case Command::GetApiKey:
      answer(call, co_await get_api_key(managed_state(app)));
      break;
    case Command::SaveSettings: {
      auto api_key = platform::resolve_optional_text(call, "apiKey");
      // co_return of the void answer sends the error and ends the task without running the
      // command.
      if (!api_key) co_return answer(call, platform::make_error(api_key.error()));
      answer(call, co_await save_settings(managed_state(app), std::move(api_key).value()));
      break;
    }
    case Command::GetSetupStatus:
      answer(call, co_await get_setup_status(app));
      break;
    case Command::GetModelStatus:
      answer(call, co_await get_model_status(app));
      break;
    case Command::DownloadSetupFile: {
      auto file_key = platform::resolve_required_text(call, "fileKey");
      if (!file_key) co_return answer(call, platform::make_error(file_key.error()));
      // An absent filename is allowed, but one that is present and fails to read still rejects the
      // call.
      auto filename = platform::resolve_optional_text(call, "filename");
      if (!filename) co_return answer(call, platform::make_error(filename.error()));
      answer(call, co_await download_setup_file(app, std::move(file_key).value(), std::move(filename).value()));
      break;
    }
    case Command::GetDownloadProgress: {
      auto file_key = platform::resolve_required_text(call, "fileKey");
      if (!file_key) co_return answer(call, platform::make_error(file_key.error()));
      answer(call, co_await get_download_progress(managed_state(app), std::move(file_key).value()));
      break;
    }
    case Command::StartSidecar:
      answer(call, co_await start_sidecar(app, managed_state(app)));
      break;
    case Command::DeleteSidecar:
      answer(call, co_await delete_sidecar(app, managed_state(app)));
      break;
    case Command::RestartApp:
      answer(call, co_await restart_app(app));
      break;
    // Not reached through command_dispatcher, and no answer is sent.
    case Command::None:
      break;
  }
}

// Whatever fails while the page's input is read or an answer is written
// becomes the call's rejection; a stop still ends only the task.
Task<void> run_command(Invocation call, Command command) {
  // The text is saved inside the handler and answered after it.
  std::optional<std::string> failure;
  try {
    co_await run_matched(call, command);
  } catch (const platform::Stop&) {
    // A stop passes through and ends the task with no answer sent.
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) answer(call, platform::make_error(std::move(*failure)));
}

}  // namespace

bool command_dispatcher(Invocation& invocation) {
  Command command = match_command(invocation.command);
  // The invocation is moved only after a match, so for an unknown name the caller still holds it
  // intact.
  if (command == Command::None) return false;
  // Returns before the command runs; the answer comes later, from the task.
  platform::start_task(run_command(std::move(invocation), command));
  return true;
}
