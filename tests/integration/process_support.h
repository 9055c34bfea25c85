#pragma once
// Helpers for tests that start real processes: find them again by a marker
// in their environment, wait for them, end them, and capture standard error.
#include "../support/stderr_capture.h"
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"

namespace test_support {

inline std::string read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The state letter of the process, 0 when there is none.
inline char process_state(int pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

inline bool is_running(int pid) {
  char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

inline int parent_of(int pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  return std::atoi(text.c_str() + close + 4);
}

inline std::vector<int> all_pids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') pids.push_back(static_cast<int>(id));
  }
  ::closedir(dir);
  return pids;
}

// Live processes whose environment holds ZORLA_TEST_MARK=<mark>.
inline std::vector<int> marked_processes(const std::string& mark) {
  const std::string needle = "ZORLA_TEST_MARK=" + mark;
  std::vector<int> found;
  for (int pid : all_pids()) {
    if (!is_running(pid)) continue;
    std::string environ = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream entries(environ);
    for (std::string entry; std::getline(entries, entry, '\0');) {
      if (entry == needle) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

inline void kill_marked(const std::string& mark) {
  for (int round = 0; round < 5; ++round) {
    auto pids = marked_processes(mark);
    if (pids.empty()) return;
    for (int pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A fresh marker per test, so that leftovers of one test never count in another.
inline std::string unique_mark() {
  static int counter = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}


}  // namespace test_support
