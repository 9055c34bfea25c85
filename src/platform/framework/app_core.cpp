/*
 * Builds the shared AppCore that every AppHandle points to, and serves the parts of it that need
 * no windowing. make_app_core moves the builder's states, command sets, plugins and hooks,
 * together with the context, into one core. A headless application is just a handle to such a
 * core, with gui left null. The other functions read or change that core: managed state looked up
 * by type, the data folder, native event listeners guarded by listeners_mutex, and the builder and
 * menu helpers.
 */
#include "platform/framework/app_core.h"

#include <cstdlib>

#include "platform/debug_text.h"

namespace platform {

std::shared_ptr<AppCore> make_app_core(AppBuilder&& builder, AppContext&& context) {
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->states = std::move(builder.states);
  core->core_sets = std::move(builder.core_sets);
  core->plugins = std::move(builder.plugins);
  core->invoke_handler = std::move(builder.invoke_handler);
  core->setup_hook = std::move(builder.setup_hook);
  return core;
}

AppHandle create_headless_app(AppBuilder&& builder, AppContext&& context) {
  return AppHandle(make_app_core(std::move(builder), std::move(context)));
}

AppHandle clone_app_handle(const AppHandle& app) { return app; }

std::shared_ptr<void> find_managed_state(const AppHandle& app, std::type_index type) {
  // Linear search by exact type. If one type was registered twice, the first registration wins.
  for (const auto& [stored_type, state] : app.core().states) {
    if (stored_type == type) return state;
  }
  return nullptr;
}

Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app) {
  std::filesystem::path base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME counts; a relative one falls back to HOME. For example, with it
  // unset, HOME=/home/u and identifier x, the result is /home/u/.local/share/x.
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return make_error("unknown path: no home folder");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / app.core().context.config.identifier;
}

std::string describe_framework_error(const Error& error) { return error.text; }

Result<void> emit_event(const AppHandle& app, const std::string& name, const nlohmann::json& payload) {
  AppCore& core = app.core();
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(core.listeners_mutex);
    // Listeners are copied under the lock and called without it. A listener may therefore add or
    // remove listeners without deadlock, and one removed meanwhile still receives this event.
    for (const auto& [id, listener] : core.listeners) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener(name, payload);
  // A headless application reaches only the native listeners.
  if (core.gui != nullptr) return gui_emit_to_pages(core, name, payload);
  return {};
}

uint64_t listen_native(const AppHandle& app, EventListener listener) {
  AppCore& core = app.core();
  std::lock_guard lock(core.listeners_mutex);
  // Ids start at 1 and are not reused during a run, so unlistening a stale id does nothing.
  uint64_t id = core.next_listener_id++;
  core.listeners.emplace(id, std::move(listener));
  return id;
}

void unlisten_native(const AppHandle& app, uint64_t id) {
  AppCore& core = app.core();
  std::lock_guard lock(core.listeners_mutex);
  core.listeners.erase(id);
}

std::optional<Icon> get_default_window_icon(const AppHandle& app) { return app.core().context.default_window_icon; }

const AppContext& app_context(const AppHandle& app) { return app.core().context; }

AppBuilder create_app_builder() { return AppBuilder{}; }
void register_core_sets(AppBuilder& builder, std::vector<Plugin> sets) {
  for (auto& set : sets) builder.core_sets.push_back(std::move(set));
}

void register_plugin(AppBuilder& builder, Plugin plugin) { builder.plugins.push_back(std::move(plugin)); }
void register_invoke_handler(AppBuilder& builder, InvokeHandler handler) { builder.invoke_handler = std::move(handler); }
void register_setup_hook(AppBuilder& builder, SetupHook hook) { builder.setup_hook = std::move(hook); }
void register_tray_menu_handler(TrayIconSettings& settings, TrayMenuHandler handler) {
  settings.menu_handler = std::move(handler);
}
void register_tray_icon_handler(TrayIconSettings& settings, TrayIconHandler handler) {
  settings.icon_handler = std::move(handler);
}

Result<MenuItem> create_menu_item(const AppHandle&, std::string id, std::string label, bool enabled,
                                  std::optional<std::string> accelerator) {
  // An empty id is refused; an empty label is accepted.
  if (id.empty()) return make_error("a menu item needs an id");
  return MenuItem{std::move(id), std::move(label), enabled, std::move(accelerator)};
}

Result<Menu> create_menu(const AppHandle&, std::vector<MenuItem> items) { return Menu{std::move(items)}; }

}  // namespace platform
