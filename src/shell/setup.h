#pragma once
#include "platform/framework/app.h"

// Runs once when the event loop is ready: tray, window handler, data folder
// and the sidecar's start-up thread.
platform::Result<void> setup_app(platform::App& app);
