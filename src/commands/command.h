#pragma once
// What every command shares: its result type and the state and handle it gets.
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/framework/app.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "types/app_state.h"

using nlohmann::json;
using CommandResult = platform::Result<json>;
using StateRef = std::shared_ptr<AppState>;

inline platform::Error poisoned_lock_error() { return platform::make_error(kPoisonedLockText); }
