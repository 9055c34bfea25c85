#pragma once
// The desktop framework: the application builder, the running application
// and its handles, windows, events to pages, tray icon and menu, and the
// run loop. Windows are reached only through these functions, which marshal
// onto the main loop when called from another thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/context.h"
#include "platform/framework/invoke.h"
#include "platform/result.h"

namespace platform {

class AppCore;

// A handle to the running application, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& shared_core() const { return core_; }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<AppCore> core_;
};

AppHandle clone_app_handle(const AppHandle& app);

// --- managed state ----------------------------------------------------------
std::shared_ptr<void> find_managed_state(const AppHandle& app, std::type_index type);

// The registered state of type T, or none.
template <class T>
std::shared_ptr<T> get_managed_state(const AppHandle& app) {
  return std::static_pointer_cast<T>(find_managed_state(app, typeid(T)));
}

// --- paths ------------------------------------------------------------------
// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; then the
// application identifier.
Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app);
std::string describe_framework_error(const Error& error);

// --- events to pages ---------------------------------------------------------
// Sends the event to every page of every window and to native listeners.
Result<void> emit_event(const AppHandle& app, const std::string& name, const nlohmann::json& payload);

using EventListener = std::function<void(const std::string& name, const nlohmann::json& payload)>;
// Native listener for every emitted event; returns its id.
uint64_t listen_native(const AppHandle& app, EventListener listener);
void unlisten_native(const AppHandle& app, uint64_t id);

// --- windows ------------------------------------------------------------------
struct WindowHandle {
  AppHandle app;
  std::string label;
};

std::optional<WindowHandle> find_window(const AppHandle& app, std::string_view label);
std::vector<std::string> window_labels(const AppHandle& app);
Result<void> eval_script(const WindowHandle& window, std::string script);
Result<bool> query_window_visible(const WindowHandle& window);
Result<bool> query_window_minimized(const WindowHandle& window);
Result<void> show_window(const WindowHandle& window);
Result<void> hide_window(const WindowHandle& window);
Result<void> focus_window(const WindowHandle& window);

struct WindowEvent {
  enum class Kind { CloseRequested, Resized, Moved, Destroyed, Focused, Unfocused, ScaleFactorChanged,
                    ThemeChanged, DragDrop, StateChanged };
  Kind kind;
  std::vector<std::string> paths;  // DragDrop: the dropped files
  double x = 0, y = 0;             // DragDrop: where, in the window's coordinates
};
using WindowEventHandler = std::function<void(const WindowEvent& event)>;
void register_window_event_handler(const WindowHandle& window, WindowEventHandler handler);

// --- run events and exit -----------------------------------------------------
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, WindowEvent, MenuEvent, TrayEvent, Resumed, EventsCleared };
  Kind kind;
  int exit_code = 0;
};
using RunEventHandler = std::function<void(const AppHandle& app, const RunEvent& event)>;

// Asks the loop to end the application: the loop delivers the exit events,
// runs its clean-up and ends the process with `code`.
Result<void> request_app_exit(const AppHandle& app, int code);
void run_exit_cleanup(const AppHandle& app);

std::optional<Icon> get_default_window_icon(const AppHandle& app);
const AppContext& app_context(const AppHandle& app);

// --- menus and tray -----------------------------------------------------------
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
};
struct Menu {
  std::vector<MenuItem> items;
};
Result<MenuItem> create_menu_item(const AppHandle& app, std::string id, std::string label, bool enabled,
                                  std::optional<std::string> accelerator);
Result<Menu> create_menu(const AppHandle& app, std::vector<MenuItem> items);

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  std::string id;
  double x = 0, y = 0;
};

class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(AppHandle app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  const AppHandle& app_handle() const { return app_; }
  const std::string& id() const { return id_; }

 private:
  AppHandle app_;
  std::string id_;
};

using TrayMenuHandler = std::function<void(const AppHandle& app, const std::string& item_id)>;
using TrayIconHandler = std::function<void(const TrayIcon& tray, const TrayIconEvent& event)>;

struct TrayIconSettings {
  std::string id;
  Icon icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_release = false;
  bool menu_on_right_release = true;
  TrayMenuHandler menu_handler;
  TrayIconHandler icon_handler;
};
void register_tray_menu_handler(TrayIconSettings& settings, TrayMenuHandler handler);
void register_tray_icon_handler(TrayIconSettings& settings, TrayIconHandler handler);

// Creates and shows the tray icon; the application keeps it and its
// handlers for the rest of the run.
Result<TrayIcon> build_tray_icon(const AppHandle& app, TrayIconSettings settings);

// --- building and running -----------------------------------------------------
class App;
using SetupHook = std::function<Result<void>(App& app)>;

// A built-in command set that pages may call through the command gate.
struct Plugin {
  std::string name;
  // Answers the set's command `command`; none when the set has no such command.
  std::function<std::optional<Result<nlohmann::json>>(const AppHandle& app, const CallOrigin& origin,
                                                      const std::string& command, const nlohmann::json& args)>
      handle;
  std::string page_script;  // injected into every page, may be empty
  // The set's commands that read files or wait, run off the main thread.
  std::set<std::string> off_main;
};

class AppBuilder {
 public:
  std::vector<Plugin> core_sets;
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
};

AppBuilder create_app_builder();
// The framework's own command sets, which pages reach before any plugin.
void register_core_sets(AppBuilder& builder, std::vector<Plugin> sets);
void register_plugin(AppBuilder& builder, Plugin plugin);
void register_invoke_handler(AppBuilder& builder, InvokeHandler handler);
void register_setup_hook(AppBuilder& builder, SetupHook hook);

template <class T>
void register_managed_state(AppBuilder& builder, std::shared_ptr<T> state) {
  builder.states.emplace_back(typeid(T), std::move(state));
}

class App {
 public:
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  const AppHandle& handle() const { return handle_; }

 private:
  AppHandle handle_;
};

// Builds the application and creates its windows.
Result<App> build_app(AppBuilder&& builder, AppContext&& context);

// Runs the windowing loop on the calling thread until the application exits.
[[noreturn]] void run_event_loop(App&& app, RunEventHandler handler);

// An application without windows or loop: the same state, data folder and
// events, for use where no display is available.
AppHandle create_headless_app(AppBuilder&& builder, AppContext&& context);

}  // namespace platform
