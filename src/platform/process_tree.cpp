#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace platform {
namespace {

// How long (in 5 ms rounds) to wait for a tree to stop, and for it to die.
constexpr int kWaitRounds = 400;
constexpr auto kRound = std::chrono::milliseconds(5);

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

// Stopped, or no longer running at all: such a process cannot fork.
bool is_still(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::vector<pid_t> threads = numeric_entries(base + "/task");
  if (threads.empty()) return !process_alive(pid);
  for (pid_t thread : threads) {
    char state = read_stat(base + "/task/" + std::to_string(thread) + "/stat").state;
    if (state != 0 && state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
  }
  return true;
}

// Sends SIGSTOP to the tree until it holds still, and returns its members.
std::vector<pid_t> freeze_tree(pid_t root) {
  const pid_t self = ::getpid();
  std::vector<pid_t> members{root};
  std::set<pid_t> known{root};
  ::kill(root, SIGSTOP);
  for (;;) {
    // Wait (bounded) until every member is seen stopped.
    for (int round = 0; round < kWaitRounds; ++round) {
      bool all_still = true;
      for (pid_t pid : members) all_still = all_still && is_still(pid);
      if (all_still) break;
      std::this_thread::sleep_for(kRound);
    }
    std::map<pid_t, pid_t> parent_of = parents();
    std::vector<pid_t> found;
    bool grew = true;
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
      members.push_back(pid);
    }
  }
}

}  // namespace

bool process_alive(int pid) {
  char state = read_stat("/proc/" + std::to_string(pid) + "/stat").state;
  return state != 0 && state != 'Z' && state != 'X';
}

std::vector<int> end_process_tree(int root) {
  if (root <= 0 || root == ::getpid()) return {};
  std::vector<pid_t> members = freeze_tree(root);
  for (pid_t pid : members) ::kill(pid, SIGKILL);
  // Give the kills a moment to land, so that the caller sees the tree gone.
  for (int round = 0; round < kWaitRounds; ++round) {
    bool any_alive = false;
    for (pid_t pid : members) any_alive = any_alive || process_alive(pid);
    if (!any_alive) break;
    std::this_thread::sleep_for(kRound);
  }
  return members;
}

}  // namespace platform
