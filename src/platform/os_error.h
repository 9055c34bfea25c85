#pragma once
#include <string>

namespace platform {

// The system's description of an errno value, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace platform
