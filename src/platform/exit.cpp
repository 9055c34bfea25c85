#include "platform/exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

void exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

void exit_process_by_signal(int signal) {
  std::fflush(nullptr);
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  ::sigaction(signal, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached for a signal whose default ends the process
}

}  // namespace platform
