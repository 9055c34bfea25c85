#pragma once
#include <cstddef>
#include <string>

namespace platform {

// The system's description of an errno value, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// Writes all `size` bytes to `fd`, going on after interruptions; 0 when done,
// else the errno of the failed write.
int write_all(int fd, const char* data, size_t size);

}  // namespace platform
