#pragma once

namespace platform {

// Ends the process at once with `code`; nothing else runs.
[[noreturn]] void exit_process(int code);

}  // namespace platform
