#pragma once
#include <string>

namespace platform {

// The script injected into every page before its own scripts: the global
// object `__ZORLA__` with `invoke`, `listen` and the event entry `__emit`.
std::string bridge_script();

}  // namespace platform
