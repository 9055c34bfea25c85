#pragma once
#include <cstdint>

#include "platform/process.h"

// taskkill "/F" "/T" "/PID" <pid>: output and error to the null device,
// standard input inherited, found by program search.
platform::ProcessCommand taskkill_command(uint32_t pid);

// Ends the process and all its descendants with taskkill and waits for it,
// without a time limit. The outcome is ignored.
void kill_process_tree(uint32_t pid);
