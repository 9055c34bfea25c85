#include "lib/window_handlers.h"

void run_event_handler(const platform::AppHandle&, const platform::RunEvent&) {}
