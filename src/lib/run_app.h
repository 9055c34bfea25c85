#pragma once

#include <string>

// Assembles the application and runs its event loop; never returns.
[[noreturn]] void run_app();

// Reads ZORLA_API_KEY once and takes it out of the process's environment, so
// that no child inherits it; its bytes go to the sidecar's environment alone
// (set_sidecar_api_key). The key's text: empty when the variable is absent or
// not valid UTF-8.
std::string take_api_key();
