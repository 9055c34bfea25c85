#pragma once
// Child processes: start one with given arguments and standard streams, read
// its id, release its handles without ending it, run one and wait for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

enum class Stdio { Inherit, Null };

struct ProcessCommand {
  std::filesystem::path program;  // a bare name is found by program search
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child leads a process group of its own, and its tree (descendants
  // and group) is ended when this process ends, however it ends, while the
  // child's record is held: a released record, or leave_children_running,
  // lets it run on.
  bool ends_with_app = false;
  // Variables set on top of the inherited environment, replacing any of the same name.
  std::vector<std::pair<std::string, std::string>> added_env;
};

// The record of a started process; owns its process handle until released.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(int pid, int handle, bool watched = false) : pid_(pid), handle_(handle), watched_(watched) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();
  int pid() const { return pid_; }
  int handle() const { return handle_; }

 private:
  friend void release_process_handles(ChildProcess&& child);
  int pid_ = -1;
  int handle_ = -1;
  bool watched_ = false;  // a child that ends with the application
};

ProcessCommand make_process_command(std::filesystem::path program);
void add_process_arg(ProcessCommand& command, std::string arg);

// Starts the program with the application's environment (with the command's
// added variables) and current folder;
// it gets the three standard streams and no other open file.
// A bare program name is searched for in the executable's own folder first,
// then along PATH.
Result<ChildProcess> spawn_process(const ProcessCommand& command);
uint32_t child_process_id(const ChildProcess& child);
// Closes the record's handles; the process runs on, and is reaped when it ends.
// Dropping a record does the same.
void release_process_handles(ChildProcess&& child);
// Every started child runs on after this process ends, whatever its record:
// for an end that leaves the children to the user.
void leave_children_running();
// Starts the program and waits without a time limit; its exit status (128
// plus the signal's number when a signal ended it).
Result<int> run_process_and_wait(const ProcessCommand& command);

// The folder of the running executable.
std::filesystem::path executable_folder();

// Program search: a name with a slash is used as it is; a bare name is looked
// for as a runnable file in `first_folder`, then in each folder of
// `search_path` (colon-separated; the system default when none).
Result<std::filesystem::path> find_program_in(const std::filesystem::path& program,
                                              const std::filesystem::path& first_folder,
                                              const std::optional<std::string>& search_path);
// The same search from executable_folder() and the PATH variable.
Result<std::filesystem::path> find_program(const std::filesystem::path& program);

// One of the application's own helper programs, never looked for along PATH:
// in `helper_folder` (relative to `executable_folder`, or absolute) as the
// installed tree places it, else beside the executable as in the build tree.
// When neither is a runnable file, the installed place, which then fails to start.
std::filesystem::path find_helper_in(const std::filesystem::path& name, const std::filesystem::path& executable_folder,
                                     const std::filesystem::path& helper_folder);
// The same from executable_folder() and the helper folder of the build.
std::filesystem::path find_helper(const std::filesystem::path& name);

}  // namespace platform
