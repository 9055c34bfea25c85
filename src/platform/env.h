#pragma once
#include <string>

#include "platform/result.h"

namespace platform {

// The variable's value; an error when it is absent or not valid UTF-8.
Result<std::string> read_env_var(const char* name);

}  // namespace platform
