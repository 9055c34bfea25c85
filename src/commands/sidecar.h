#pragma once
#include "commands/command.h"

platform::Task<CommandResult> start_sidecar(platform::AppHandle app, StateRef state);
platform::Task<CommandResult> delete_sidecar(platform::AppHandle app, StateRef state);
platform::Task<CommandResult> restart_app(platform::AppHandle app);
