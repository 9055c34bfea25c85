#pragma once
// What the "window" and "webview" sets share: the windowing side of a call,
// a window's settings, and sizes and positions as answered to pages.
#include "platform/builtin/builtin.h"
#include "platform/framework/gui.h"

namespace platform {

Result<Gui*> gui_for(const BuiltinCall& call);
const WindowSettings* settings_of(const BuiltinCall& call, const std::string& label);
int scale_of(GtkWidget* widget);
nlohmann::json position_json(int x, int y);
nlohmann::json size_json(int width, int height);

}  // namespace platform
