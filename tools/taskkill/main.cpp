// taskkill /F /T /PID <pid>: ends the process and every descendant, with the
// freeze-then-kill walk of platform/process_tree.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/process_tree.h"

namespace {

constexpr int kUsageError = 1;
// Exit status used when the PID is out of range, names this taskkill process itself, or is not
// alive.
constexpr int kNotFound = 128;

int usage() {
  std::fprintf(stderr, "usage: taskkill /F /T /PID <process id>\n");
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "/F") != 0 || std::strcmp(argv[2], "/T") != 0 ||
      std::strcmp(argv[3], "/PID") != 0) {
    return usage();
  }
  const char* text = argv[4];
  // Ten digits at most means atoll cannot overflow; a value like 9999999999 passes here but is
  // rejected by the range check below.
  if (*text == '\0' || std::strlen(text) > 10) return usage();
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return usage();
  }
  long long value = std::atoll(text);
  int root = static_cast<int>(value);
  // The value checks run first, so root, which may be truncated, is only compared with getpid or
  // probed once value is known to fit.
  if (value <= 0 || value > 0x3fffffff || root == ::getpid() || !platform::process_alive(root)) {
    std::fprintf(stderr, "ERROR: The process \"%s\" not found.\n", text);
    return kNotFound;
  }

  std::vector<int> members = platform::end_process_tree(root);
  for (int pid : members) {
    // Any root entry in the returned list is skipped so the root is reported exactly once, after
    // its descendants.
    if (pid == root) continue;
    std::printf("SUCCESS: The process with PID %d (child process of PID %s) has been terminated.\n", pid, text);
  }
  std::printf("SUCCESS: The process with PID %s has been terminated.\n", text);
  return 0;
}
