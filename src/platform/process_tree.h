#pragma once
// Ending a process together with all its descendants, as taskkill /T does.
// Shared by the taskkill stand-in and by the application itself, which uses
// it when the stand-in cannot be started. Only the C library and /proc.
#include <vector>

namespace platform {

// Whether `pid` names a process that has not yet ended (zombies count as ended).
bool process_alive(int pid);

// Freezes the tree rooted at `root` with SIGSTOP, re-scanning /proc until a
// scan in which every member holds still finds nobody new, so that a process
// forking meanwhile leaves no survivor; then sends every member SIGKILL and
// waits a moment for the kills to land. The calling process is never a
// member. Returns the members, `root` first.
std::vector<int> end_process_tree(int root);

}  // namespace platform
