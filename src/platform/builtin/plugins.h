#pragma once
#include <string>

#include "platform/framework/app.h"

namespace platform {

// Opening URLs with the desktop's default handler ("opener"), limited by the
// set's scope, with a page script that hands links meant for a browser to it.
Plugin url_opener_plugin();
// Launching programs ("shell"): no program is allowed, so every request is refused.
Plugin program_launcher_plugin();

// Whether the URL opener's scope lets `url` be opened: no denied value
// accepts it and an allowed value does. Values are objects {"url": glob}.
bool url_allowed_by_scope(const Scope& scope, const std::string& url);

// The script that sends link clicks to "opener:open_url".
std::string link_opener_script();

}  // namespace platform
