// zorla-desktop-watcher: the backstop for children whose tree ends with the
// application. Its standard input is one end of a socket pair whose other end
// only the application holds. Words, one a line:
//   watch <pid>   a child whose tree ends with the application
//   forget <pid>  its record was released: it runs on
//   leave         every child runs on; the watcher ends
// At end of input with no "leave", the application has ended: the tree of
// every child still watched is ended, its process group included. A child is
// known by its start time as well as its id, so a reused id is left alone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/process_tree.h"

namespace {

// Field 22 of /proc/<pid>/stat, the start time; empty when unreadable.
std::string start_time(int pid) {
  std::string text;
  if (FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re")) {
    char buffer[1024];
    size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    text.assign(buffer, n);
  }
  size_t at = text.rfind(')');
  if (at == std::string::npos) return {};
  // After the name come field 3 (the state) and onwards, one space apart.
  for (int field = 2; field < 22; ++field) {
    at = text.find(' ', at + 1);
    if (at == std::string::npos) return {};
  }
  return text.substr(at + 1, text.find(' ', at + 1) - at - 1);
}

void end_tree(int pid, const std::string& started) {
  if (started.empty() || !platform::process_alive(pid) || start_time(pid) != started) return;
  platform::end_process_tree(pid);
  // Members that left the tree stay in the group that the child leads.
  ::kill(-pid, SIGKILL);
}

}  // namespace

int main() {
  // Out of the application's session and folder: its terminal's signals and
  // its mounts are not ours.
  ::setsid();
  [[maybe_unused]] int moved = ::chdir("/");
  ::signal(SIGPIPE, SIG_IGN);

  std::map<int, std::string> watched;  // pid, start time
  std::string pending;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "leave") return 0;
      if (line.starts_with("watch ")) {
        int pid = std::atoi(line.c_str() + 6);
        if (pid > 0) watched[pid] = start_time(pid);
      } else if (line.starts_with("forget ")) {
        watched.erase(std::atoi(line.c_str() + 7));
      }
    }
  }
  for (const auto& [pid, started] : watched) end_tree(pid, started);
  return 0;
}
