#pragma once

// Assembles the application and runs its event loop; never returns.
[[noreturn]] void run_app();
