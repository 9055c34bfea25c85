#pragma once

namespace platform {

// Ends the process at once with `code`; nothing else runs.
[[noreturn]] void exit_process(int code);

// Ends the process at once as the default action of `signal` does, so that
// its parent sees it ended by that signal (a shell reports 128 + signal).
[[noreturn]] void exit_process_by_signal(int signal);

}  // namespace platform
