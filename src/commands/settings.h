/*
 * Commands that report, return or replace the API key kept in the application state.
 */
#pragma once
#include <optional>
#include <string>

#include "commands/command.h"

platform::Task<CommandResult> get_settings(StateRef state);
platform::Task<CommandResult> get_api_key(StateRef state);
platform::Task<CommandResult> save_settings(StateRef state, std::optional<std::string> api_key);
