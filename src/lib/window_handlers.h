#pragma once
#include "platform/app.h"

// Called on the main thread with every run event.
void run_event_handler(const platform::AppHandle& app, const platform::RunEvent& event);
