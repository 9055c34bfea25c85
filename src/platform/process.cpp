#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "build_settings.h"
#include "platform/diagnostic.h"
#include "platform/os_error.h"

extern char** environ;

namespace platform {

namespace {

// Spawn attributes under which a child starts clean: no blocked signals
// (worker threads block them all) and default dispositions.
void start_clean(posix_spawnattr_t& attributes) {
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Waits for released children in the background so that none stays a
// zombie. Each one is watched through its process handle.
class Reaper {
 public:
  static Reaper& instance() {
    static auto* reaper = new Reaper();  // never destroyed: runs until the process ends
    return *reaper;
  }

  void adopt(int pid, int handle) {
    if (handle < 0) {
      // No process handle: a thread of its own waits for this one.
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_.emplace_back(pid, handle);
    }
    uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::pair<int, int>> watched;  // pid, handle
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& entry : pending_) watched.push_back(entry);
        pending_.clear();
      }
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      for (const auto& [pid, handle] : watched) fds.push_back({handle, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
      }
      std::vector<std::pair<int, int>> still;
      for (size_t i = 0; i < watched.size(); ++i) {
        auto [pid, handle] = watched[i];
        if (fds[i + 1].revents == 0) {
          still.emplace_back(pid, handle);
          continue;
        }
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) {
          still.emplace_back(pid, handle);
          continue;
        }
        ::close(handle);
      }
      watched = std::move(still);
    }
  }

  int wake_;
  std::mutex mutex_;
  std::vector<std::pair<int, int>> pending_;
};

void hand_to_reaper(int pid, int handle) {
  if (pid <= 0) {
    if (handle >= 0) ::close(handle);
    return;
  }
  Reaper::instance().adopt(pid, handle);
}

// The backstop for bound children: a process of our own that outlives this
// one, holding the other end of a socket pair of which this process keeps
// the only copy. It is told each bound child, each release of one, and when
// every child is to run on; when the socket closes without that word, this
// process has ended however it ended, and the watcher ends the tree of every
// bound child not released. Started with the first bound child; it gets no
// other file and no environment, and discards its output.
class Watcher {
 public:
  static Watcher& instance() {
    static auto* watcher = new Watcher();  // never destroyed: its socket closes with the process
    return *watcher;
  }

  void watch(pid_t pid) { say("watch " + std::to_string(pid) + "\n", true); }
  void forget(pid_t pid) { say("forget " + std::to_string(pid) + "\n", false); }
  void leave() {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) send_line("leave\n");
    left_ = true;
  }

 private:
  void say(const std::string& line, bool start_if_needed) {
    std::lock_guard lock(mutex_);
    if (left_) return;
    if (socket_ < 0 && start_if_needed && !failed_) start();
    if (socket_ >= 0) send_line(line);
  }

  void send_line(const std::string& line) {
    size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void start() {
    std::filesystem::path program = find_helper(kWatcherProgram);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return give_up(os_error_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    start_clean(attributes);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    char* no_environment[] = {nullptr};
    int failure = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, no_environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (failure != 0) {
      ::close(ends[0]);
      return give_up(os_error_text(failure));
    }
    int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0) ::fcntl(handle, F_SETFD, FD_CLOEXEC);
    hand_to_reaper(pid, handle);
    socket_ = ends[0];
  }

  void give_up(const std::string& error) {
    failed_ = true;
    print_diagnostic(std::string("[zorla-desktop] Could not start ") + kWatcherProgram + ": " + error +
                     "; a sidecar outlives an application that is killed");
  }

  static constexpr const char* kWatcherProgram = "zorla-desktop-watcher";
  std::mutex mutex_;
  int socket_ = -1;
  bool failed_ = false;
  bool left_ = false;
};

bool is_runnable_file(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The application's environment with `added` set on top of it.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : added) {
      replaced = replaced || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  return entries;
}

// The texts as the null-terminated array that exec takes; they must outlive it.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Started {
  pid_t pid;
  int handle;
};

Result<Started> spawn_child(const char* program, char* const* argv, char* const* env, const ProcessCommand& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, Stdio> streams[] = {{STDIN_FILENO, command.stdin_mode},
                                           {STDOUT_FILENO, command.stdout_mode},
                                           {STDERR_FILENO, command.stderr_mode}};
  for (const auto& [fd, mode] : streams) {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }

  // Only the three standard streams are handed on, whatever else is open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  start_clean(attributes);

  pid_t pid = -1;
  int failure = ::posix_spawn(&pid, program, &actions, &attributes, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) return make_error(os_error_text(failure));

  return Started{pid, -1};
}

// Only async-signal-safe calls from here to exec: the child of a threaded
// process. It gets default signal dispositions and an empty mask, its own
// process group, the chosen standard streams and no other open file. It goes
// on to exec only once the parent has handed it to the watcher and says so
// through `go`; a parent that ends before that ends it. An exec failure goes
// to `report` as errno.
[[noreturn]] void become_bound_child(const char* program, char* const* argv, char* const* env,
                                     const ProcessCommand& command, int go, int report) {
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &standard, nullptr);
  }
  ::setpgid(0, 0);
  char word = 0;
  ssize_t got;
  do {
    got = ::read(go, &word, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);

  const std::pair<int, Stdio> streams[] = {{STDIN_FILENO, command.stdin_mode},
                                           {STDOUT_FILENO, command.stdout_mode},
                                           {STDERR_FILENO, command.stderr_mode}};
  for (const auto& [fd, mode] : streams) {
    if (mode != Stdio::Null) continue;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, env);
  int failure = errno;
  [[maybe_unused]] ssize_t n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

Result<Started> fork_bound_child(const char* program, char* const* argv, char* const* env,
                                 const ProcessCommand& command) {
  int report[2];
  int go[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
  if (::pipe2(go, O_CLOEXEC) != 0) {
    int failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    return make_error(os_error_text(failure));
  }
  // The child starts with every signal blocked until it has reset them, so
  // that none of this process's handlers runs in it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    become_bound_child(program, argv, env, command, go[0], report[1]);
  }
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  ::close(go[0]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(go[1]);
    return make_error(os_error_text(fork_error));
  }
  // Watched before it runs: an application killed from here on has its
  // tree ended by the watcher, one killed before has the child end itself.
  Watcher::instance().watch(pid);
  const char word = 1;
  while (::write(go[1], &word, 1) < 0 && errno == EINTR) {
  }
  ::close(go[1]);
  // The pipe closes at exec; before that, a failure arrives through it.
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    Watcher::instance().forget(pid);
    return make_error(os_error_text(failure));
  }
  return Started{pid, -1};
}

Result<Started> start_process(const ProcessCommand& command) {
  auto program = find_program(command.program);
  if (!program) return make_error(program.error());

  std::vector<std::string> argv_text;
  argv_text.push_back(program->string());
  for (const auto& arg : command.args) argv_text.push_back(arg);
  std::vector<char*> argv = null_terminated(argv_text);
  std::vector<std::string> env_entries = child_environment(command.added_env);
  std::vector<char*> env = null_terminated(env_entries);

  Result<Started> started =
      command.ends_with_app ? fork_bound_child(argv[0], argv.data(), env.data(), command)
                            : spawn_child(argv[0], argv.data(), env.data(), command);
  if (!started) return started;
  int handle = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0));
  if (handle >= 0) ::fcntl(handle, F_SETFD, FD_CLOEXEC);
  started->handle = handle;
  return started;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, -1)),
      watched_(std::exchange(other.watched_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release_process_handles(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, -1);
    watched_ = std::exchange(other.watched_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release_process_handles(std::move(*this)); }

ProcessCommand make_process_command(std::filesystem::path program) {
  ProcessCommand command;
  command.program = std::move(program);
  return command;
}

void add_process_arg(ProcessCommand& command, std::string arg) { command.args.push_back(std::move(arg)); }

Result<std::filesystem::path> find_program_in(const std::filesystem::path& program,
                                              const std::filesystem::path& first_folder,
                                              const std::optional<std::string>& search_path) {
  const std::string& text = program.native();
  if (text.empty()) return make_error(os_error_text(ENOENT));
  if (text.find('/') != std::string::npos) return program;
  if (!first_folder.empty() && is_runnable_file(first_folder / program)) return first_folder / program;
  std::string folders = search_path.value_or("/bin:/usr/bin");
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && is_runnable_file(std::filesystem::path(folder) / program)) {
      return std::filesystem::path(folder) / program;
    }
    start = end + 1;
  }
  return make_error(os_error_text(ENOENT));
}

Result<std::filesystem::path> find_program(const std::filesystem::path& program) {
  const char* path = std::getenv("PATH");
  return find_program_in(program, executable_folder(),
                         path ? std::optional<std::string>(path) : std::nullopt);
}

std::filesystem::path find_helper_in(const std::filesystem::path& name, const std::filesystem::path& executable_folder,
                                     const std::filesystem::path& helper_folder) {
  std::filesystem::path installed = (executable_folder / helper_folder / name).lexically_normal();
  if (is_runnable_file(installed)) return installed;
  std::filesystem::path beside = executable_folder / name;
  if (is_runnable_file(beside)) return beside;
  return installed;
}

std::filesystem::path find_helper(const std::filesystem::path& name) {
  return find_helper_in(name, executable_folder(), ZORLA_HELPER_FOLDER);
}

Result<ChildProcess> spawn_process(const ProcessCommand& command) {
  auto started = start_process(command);
  if (!started) return make_error(started.error());
  return ChildProcess(started->pid, started->handle, command.ends_with_app);
}

uint32_t child_process_id(const ChildProcess& child) { return static_cast<uint32_t>(child.pid()); }

void release_process_handles(ChildProcess&& child) {
  if (std::exchange(child.watched_, false)) Watcher::instance().forget(child.pid_);
  hand_to_reaper(std::exchange(child.pid_, -1), std::exchange(child.handle_, -1));
}

void leave_children_running() { Watcher::instance().leave(); }

Result<int> run_process_and_wait(const ProcessCommand& command) {
  auto started = start_process(command);
  if (!started) return make_error(started.error());
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(started->pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  int wait_error = errno;
  if (command.ends_with_app) Watcher::instance().forget(started->pid);
  if (started->handle >= 0) ::close(started->handle);
  if (done < 0) return make_error(os_error_text(wait_error));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::filesystem::path executable_folder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path();
}

}  // namespace platform
