#pragma once
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform {

// The variable's value; an error when it is absent or not valid UTF-8.
Result<std::string> read_env_var(const char* name);

// Reads the variable and removes it from the process's environment, so that
// no child started afterwards inherits it. Its bytes as they were; none when
// it is absent. The value's bytes in the environment block the process
// started with (what /proc/<pid>/environ shows) are overwritten with zeros.
// Call it before other threads start.
std::optional<std::string> take_env_var(const char* name);

// The value as text, as read_env_var gives it: an error when absent or not
// valid UTF-8.
Result<std::string> env_text(const std::optional<std::string>& value);

}  // namespace platform
