#include "platform/env.h"

#include <cstdlib>

#include "platform/debug_text.h"

namespace platform {

Result<std::string> env_text(const std::optional<std::string>& value) {
  if (!value) return make_error("environment variable not found");
  if (!is_valid_utf8(*value)) return make_error("environment variable was not valid unicode");
  return *value;
}

Result<std::string> read_env_var(const char* name) {
  const char* value = std::getenv(name);
  return env_text(value ? std::optional<std::string>(value) : std::nullopt);
}

std::optional<std::string> take_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string bytes(value);
  ::unsetenv(name);
  return bytes;
}

}  // namespace platform
