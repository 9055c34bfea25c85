/*
 * Window, tray and event-loop entry points for a platform without windowing. Queries and actions
 * on windows fail with "no window", lookups find nothing, and emitting or registering handlers
 * does nothing. Only build_app does real work, by wrapping the app core, and run_event_loop stops
 * the program.
 */
#include "platform/app_core.h"
#include "platform/stop.h"

namespace platform {

Result<void> gui_emit_to_pages(AppCore&, const std::string&, const nlohmann::json&) { return {}; }
// Finding no window sends every caller that looks up a label down its not-found path.
std::optional<WindowHandle> find_window(const AppHandle&, std::string_view) { return std::nullopt; }
std::vector<std::string> window_labels(const AppHandle&) { return {}; }
Result<void> eval_script(const WindowHandle&, std::string) { return make_error("no window"); }
Result<bool> query_window_visible(const WindowHandle&) { return make_error("no window"); }
Result<bool> query_window_minimized(const WindowHandle&) { return make_error("no window"); }
Result<void> show_window(const WindowHandle&) { return make_error("no window"); }
Result<void> hide_window(const WindowHandle&) { return make_error("no window"); }
Result<void> focus_window(const WindowHandle&) { return make_error("no window"); }
void register_window_event_handler(const WindowHandle&, WindowEventHandler) {}
Result<void> request_app_exit(const AppHandle&, int) { return make_error("no loop"); }
// Exit cleanup has nothing to release here.
void run_exit_cleanup(const AppHandle&) {}
Result<TrayIcon> build_tray_icon(const AppHandle&, TrayIconSettings) { return make_error("no tray"); }
Result<App> build_app(AppBuilder&& builder, AppContext&& context) {
  return App(AppHandle(make_app_core(std::move(builder), std::move(context))));
}
void run_event_loop(App&&, RunEventHandler) { stop("no event loop yet"); }

}  // namespace platform
