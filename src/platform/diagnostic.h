#pragma once
#include <string_view>

namespace platform {

// Writes `line` and a line end to standard error in one write; control
// characters inside `line` are written as escapes (see line_text), so the
// line end is the only one.
void print_diagnostic(std::string_view line);

}  // namespace platform
