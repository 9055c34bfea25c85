#pragma once
#include "platform/framework/invoke.h"

// Receives every application command of a local page. Starts the matched
// command as a task of its own and returns true; returns false, without
// answering, for a name that is none of the ten.
bool command_dispatcher(platform::Invocation& invocation);
