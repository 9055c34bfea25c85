/*
 * Builds the access table for page commands. Each command of each set in kGranted becomes a key of
 * the form "set:command", mapped to grants limited to the window labelled main and to local
 * origins. The opener set also gets a scope listing the URL patterns it accepts. A new table is
 * built on every call.
 */
#include "capabilities.h"

#include <initializer_list>
#include <string_view>

#include "platform/stop.h"

using platform::CommandGrant;
using platform::GlobPattern;
using platform::GrantTable;
using platform::OriginKind;

namespace {

// The commands granted to local pages of the window `main`, by set.
struct SetGrants {
  // The set name, written before the colon in each key.
  std::string_view set;
  std::initializer_list<std::string_view> commands;
};

// Named so that the loop can tell the tray set apart and give its commands two grant entries.
constexpr std::string_view kTraySet = "tray";

// A command left out of this list gets no entry in the table.
const std::initializer_list<SetGrants> kGranted = {
    {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {kTraySet, {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"shell", {"execute", "spawn"}},
};

}  // namespace

GrantTable build_grant_table() {
  auto main_window = GlobPattern::compile("main");
  // Only the fixed pattern "main" is compiled here. If it fails, the program stops rather than
  // yielding an empty table.
  if (!main_window) platform::stop("invalid window pattern in the capability grants: " + main_window.error());

  CommandGrant grant;
  grant.window_patterns = {main_window.value()};
  // Every grant shares this window pattern and origin kind; only the number of copies differs by
  // set.
  grant.origin_kind = OriginKind::local();

  GrantTable table;
  for (const auto& [set, commands] : kGranted) {
    // The tray commands come from two capability entries of equal content.
    size_t entries = set == kTraySet ? 2 : 1;
    for (std::string_view command : commands) {
      std::string name = std::string(set) + ":" + std::string(command);
      // The key is assigned, so a repeated key would keep its last value. "tray:new" gets two
      // equal grants and "menu:popup" gets one.
      table.allowed_grants[name] = std::vector<CommandGrant>(entries, grant);
    }
  }

  platform::Scope opener;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    // Each allowed value is an object with a single url field holding one pattern.
    opener.allowed_values.push_back({{"url", pattern}});
  }
  table.set_scopes.emplace("opener", std::move(opener));
  return table;
}
