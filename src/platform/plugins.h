#pragma once
#include "platform/app.h"

namespace platform {

// Opening URLs with the desktop's default handler.
Plugin url_opener_plugin();
// Launching programs.
Plugin program_launcher_plugin();

}  // namespace platform
