// taskkill /F /T /PID <pid>: ends the process and every descendant.
//
// The tree is frozen first (SIGSTOP, then /proc re-scanned until a scan in
// which every member is seen stopped finds nobody new), so that a process
// forking meanwhile leaves no survivor; then every member gets SIGKILL.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kUsageError = 1;
constexpr int kNotFound = 128;

std::string read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

struct StatLine {
  char state = 0;
  pid_t parent = 0;
};

// State and parent from a /proc/.../stat file; state 0 when unreadable.
StatLine read_stat(const std::string& path) {
  std::string text = read_small_file(path);
  size_t close = text.rfind(')');
  StatLine line;
  if (close == std::string::npos || close + 4 >= text.size()) return line;
  line.state = text[close + 2];
  line.parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return line;
}

std::vector<pid_t> numeric_entries(const std::string& folder) {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return ids;
}

// Every process's parent.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> result;
  for (pid_t pid : numeric_entries("/proc")) {
    StatLine line = read_stat("/proc/" + std::to_string(pid) + "/stat");
    if (line.state != 0) result[pid] = line.parent;
  }
  return result;
}

bool is_alive(pid_t pid) {
  char state = read_stat("/proc/" + std::to_string(pid) + "/stat").state;
  return state != 0 && state != 'Z' && state != 'X';
}

// Stopped, or no longer running at all: such a process cannot fork.
bool is_still(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::vector<pid_t> threads = numeric_entries(base + "/task");
  if (threads.empty()) return !is_alive(pid);
  for (pid_t thread : threads) {
    char state = read_stat(base + "/task/" + std::to_string(thread) + "/stat").state;
    if (state != 0 && state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
  }
  return true;
}

// Sends SIGSTOP to the tree until it holds still, and returns its members.
std::set<pid_t> freeze_tree(pid_t root) {
  const pid_t self = ::getpid();
  std::set<pid_t> members{root};
  ::kill(root, SIGSTOP);
  for (;;) {
    // Wait (bounded) until every member is seen stopped.
    for (int round = 0; round < 400; ++round) {
      bool all_still = true;
      for (pid_t pid : members) all_still = all_still && is_still(pid);
      if (all_still) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::map<pid_t, pid_t> parent_of = parents();
    std::vector<pid_t> found;
    bool grew = true;
    std::set<pid_t> known = members;
    while (grew) {
      grew = false;
      for (const auto& [pid, parent] : parent_of) {
        if (pid == self || known.count(pid) || !known.count(parent)) continue;
        known.insert(pid);
        found.push_back(pid);
        grew = true;
      }
    }
    if (found.empty()) return members;
    for (pid_t pid : found) {
      ::kill(pid, SIGSTOP);
      members.insert(pid);
    }
  }
}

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
  if (*text == '\0' || std::strlen(text) > 10) return usage();
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return usage();
  }
  long long value = std::atoll(text);
  pid_t root = static_cast<pid_t>(value);
  if (value <= 0 || value > 0x3fffffff || root == ::getpid() || !is_alive(root)) {
    std::fprintf(stderr, "ERROR: The process \"%s\" not found.\n", text);
    return kNotFound;
  }

  std::set<pid_t> members = freeze_tree(root);
  for (pid_t pid : members) ::kill(pid, SIGKILL);
  // Give the kills a moment to land, so that the caller sees the tree gone.
  for (int round = 0; round < 400; ++round) {
    bool any_alive = false;
    for (pid_t pid : members) any_alive = any_alive || is_alive(pid);
    if (!any_alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : members) {
    if (pid == root) continue;
    std::printf("SUCCESS: The process with PID %d (child process of PID %s) has been terminated.\n", pid, text);
  }
  std::printf("SUCCESS: The process with PID %s has been terminated.\n", text);
  return 0;
}
