/*
 * Prints one diagnostic line to standard error: escapes its content with line_text, then adds the
 * only line end.
 */
#include "platform/diagnostic.h"

#include "platform/debug_text.h"
#include "platform/os_error.h"

#include <unistd.h>

#include <string>

namespace platform {

void print_diagnostic(std::string_view line) {
  std::string text = line_text(line);
  text.push_back('\n');
  write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace platform
