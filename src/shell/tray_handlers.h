#pragma once
#include <string>

#include "platform/framework/app.h"

// A left-button release on the tray icon hides a visible window `main`, or
// shows and focuses a hidden one.
void tray_icon_event_handler(const platform::TrayIcon& tray, const platform::TrayIconEvent& event);

// "show" brings the window `main` to the front; "quit" ends the application.
void tray_menu_event_handler(const platform::AppHandle& app, const std::string& item_id);
