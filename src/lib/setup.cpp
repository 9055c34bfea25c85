/*
 * Setup step of the application; it does nothing and always succeeds.
 */
#include "lib/setup.h"

platform::Result<void> setup_app(platform::App&) { return {}; }
