/*
 * Turns tray clicks and tray menu items into toggling, showing or focusing the window `main`, or
 * into ending the application.
 */
#include "shell/tray_handlers.h"

#include "platform/exit.h"

using namespace platform;

namespace {

void show_and_focus(const WindowHandle& window) {
  (void)show_window(window);
  (void)focus_window(window);
}

}  // namespace

void tray_icon_event_handler(const TrayIcon& tray, const TrayIconEvent& event) {
  bool left_release = event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
                      event.state == TrayIconEvent::ButtonState::Up;
  if (!left_release) return;
  std::optional<WindowHandle> window = find_window(tray.app_handle(), "main");
  if (!window) return;
  Result<bool> visible = query_window_visible(*window);
  // A failed visibility query counts as hidden, so the window is shown and focused.
  if (visible && visible.value()) {
    (void)hide_window(*window);
  } else {
    show_and_focus(*window);
  }
}

void tray_menu_event_handler(const AppHandle& app, const std::string& item_id) {
  if (item_id == "show") {
    if (std::optional<WindowHandle> window = find_window(app, "main")) show_and_focus(*window);
  } else if (item_id == "quit") {
    // When the exit request is refused, the exit cleanup runs here and the process ends with code
    // 0.
    if (!request_app_exit(app, 0)) {
      run_exit_cleanup(app);
      exit_process(0);
    }
  }
}
