/*
 * Builds the tray icon with its two-item menu, hooks the main window's events and starts the
 * sidecar's start-up thread, in that order, once the event loop is ready. When the configuration
 * lacks a piece (managed state, default icon or the window `main`), stop ends the program. A tray
 * icon that fails to build is instead returned to the caller as an error.
 */
#include "shell/setup.h"

#include "shell/boot_sidecar.h"
#include "shell/tray_handlers.h"
#include "shell/window_handlers.h"
#include "platform/stop.h"
#include "platform/thread.h"
#include "types/app_state.h"

using namespace platform;

namespace {

constexpr const char* kTrayTooltip = "Zorla Desktop \xE2\x80\x94 Agent running in background";

// Unwraps a Result, or ends the program with `what`, a colon and the error text.
template <class T>
T or_stop(Result<T> result, const char* what) {
  if (!result) stop(std::string(what) + ": " + result.error());
  return std::move(result).value();
}

}  // namespace

Result<void> setup_app(App& app) {
  const AppHandle& handle = app.handle();
  if (!get_managed_state<AppState>(handle)) stop("state not managed for field `AppState`");

  MenuItem show = or_stop(create_menu_item(handle, "show", "Show Zorla", true, std::nullopt), "failed to create the menu item \"show\"");
  MenuItem quit = or_stop(create_menu_item(handle, "quit", "Quit", true, std::nullopt), "failed to create the menu item \"quit\"");
  Menu menu = or_stop(create_menu(handle, {show, quit}), "failed to create the tray menu");

  std::optional<Icon> icon = get_default_window_icon(handle);
  if (!icon) stop("the configuration has no default window icon");
  TrayIconSettings tray;
  tray.id = "main-tray";
  tray.icon = *icon;
  tray.tooltip = kTrayTooltip;
  tray.menu = std::move(menu);
  tray.menu_on_left_release = true;
  tray.menu_on_right_release = true;
  register_tray_menu_handler(tray, tray_menu_event_handler);
  register_tray_icon_handler(tray, tray_icon_event_handler);
  auto built = build_tray_icon(handle, std::move(tray));
  if (!built) return make_error(built.error());

  std::optional<WindowHandle> main_window = find_window(handle, "main");
  if (!main_window) stop("the window `main` does not exist");
  // The handler holds its own copy of the window and a cloned app handle, so it outlives the
  // locals of setup_app.
  register_window_event_handler(*main_window, [window = *main_window, app = clone_app_handle(handle)](
                                                  const WindowEvent& event) {
    main_window_event_handler(window, app, event);
  });

  AppHandle boot_app = clone_app_handle(handle);
  auto data_dir = resolve_app_data_dir(handle);
  // An unresolved data folder becomes an empty Path, which boot_sidecar treats as a missing
  // sidecar rather than a failure of setup.
  Path folder = data_dir ? data_dir.value() : Path();

  auto thread = start_thread(std::nullopt, std::nullopt,
                             [boot_app, folder] { boot_sidecar(boot_app, folder); });
  if (!thread) stop("failed to spawn thread: " + thread.error());
  // The thread runs detached: dropping its handle lets it go.
  return {};
}
