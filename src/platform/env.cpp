#include "platform/env.h"

#include <cstdlib>

#include "platform/debug_text.h"

namespace platform {

Result<std::string> read_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return make_error("environment variable not found");
  std::string text(value);
  if (!is_valid_utf8(text)) return make_error("environment variable was not valid unicode");
  return text;
}

}  // namespace platform
