#pragma once
#include "platform/framework/app.h"

// Every event of the window `main`: a close request kills the sidecar and
// ends the process with code 0; any other event hides a minimised window.
void main_window_event_handler(const platform::WindowHandle& window, const platform::AppHandle& app,
                               const platform::WindowEvent& event);

// Called on the main thread with every run event: the application-exit
// event kills the sidecar.
void run_event_handler(const platform::AppHandle& app, const platform::RunEvent& event);
