#pragma once
#include <string_view>

namespace platform {

// Writes `line` and a line end to standard error in one write.
void print_diagnostic(std::string_view line);

}  // namespace platform
