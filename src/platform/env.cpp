#include "platform/env.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debug_text.h"

extern char** environ;

namespace platform {

namespace {

struct Span {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// Where the kernel placed the environment the process started with, the
// block that /proc/<pid>/environ reads: fields 50 and 51 of /proc/self/stat.
Span initial_environment_block() {
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in field 2 may hold blanks; the fields after it do not.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  Span span;
  for (int number = 3; fields >> field; ++number) {
    if (number == 50) span.start = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 51) {
      span.end = std::strtoull(field.c_str(), nullptr, 10);
      return span;
    }
  }
  return {};
}

}  // namespace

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
  // Every entry of the name that still lies in the initial block, whose
  // bytes outlive unsetenv: only those are overwritten, since entries set
  // later belong to the C library.
  Span block = initial_environment_block();
  size_t name_length = std::strlen(name);
  std::vector<char*> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    auto address = reinterpret_cast<uintptr_t>(*entry);
    if (address < block.start || address >= block.end) continue;
    if (std::strncmp(*entry, name, name_length) == 0 && (*entry)[name_length] == '=') {
      values.push_back(*entry + name_length + 1);
    }
  }
  ::unsetenv(name);
  for (char* held : values) std::memset(held, 0, std::strlen(held));
  return bytes;
}

}  // namespace platform
