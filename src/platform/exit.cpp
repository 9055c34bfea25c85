#include "platform/exit.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

void exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace platform
