// The "webview" set: the web views of the windows, their places and sizes,
// and the developer-tools toggle. Commands run on the main thread.
#include <webkit2/webkit2.h>

#include "platform/builtin/window_queries.h"

namespace platform {

using json = nlohmann::json;

Plugin webview_command_set() {
  // The target is the first window entry with the given label that has a web view; the label
  // defaults to the caller's own web view. Entries without a view are skipped.
  auto on_view = [](std::function<Result<json>(const BuiltinCall&, WindowEntry&)> body) {
    return [body = std::move(body)](const BuiltinCall& call) -> Result<json> {
      ZORLA_TRY(gui, gui_for(call));
      ZORLA_TRY(label, optional_text_arg(call, "label"));
      std::string wanted = label.value_or(call.origin.webview_label);
      for (auto& entry : gui->windows) {
        if (entry->label == wanted && entry->view != nullptr) return body(call, *entry);
      }
      return make_error("web view not found: " + wanted);
    };
  };
  return make_command_set("webview", {
      {"get_all_webviews", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(gui, gui_for(call));
         json views = json::array();
         for (const auto& entry : gui->windows) {
           // Each entry holds at most one view, so a view's label doubles as its window's label.
           if (entry->view != nullptr) views.push_back({{"label", entry->label}, {"window_label", entry->label}});
         }
         return views;
       }},
      {"webview_position", on_view([](const BuiltinCall&, WindowEntry& entry) -> Result<json> {
         GtkAllocation area;
         gtk_widget_get_allocation(GTK_WIDGET(entry.view), &area);
         int scale = scale_of(GTK_WIDGET(entry.view));
         // The allocation is in logical units relative to the parent and is scaled to physical
         // pixels; at scale 2, x = 10 gives 20.
         return position_json(area.x * scale, area.y * scale);
       })},
      {"webview_size", on_view([](const BuiltinCall&, WindowEntry& entry) -> Result<json> {
         GtkAllocation area;
         gtk_widget_get_allocation(GTK_WIDGET(entry.view), &area);
         int scale = scale_of(GTK_WIDGET(entry.view));
         return size_json(area.width * scale, area.height * scale);
       })},
      {"internal_toggle_devtools", on_view([](const BuiltinCall& call, WindowEntry& entry) -> Result<json> {
         const WindowSettings* settings = settings_of(call, entry.label);
#ifdef NDEBUG
         // Release builds need devtools set to true in this window's settings.
         bool enabled = settings != nullptr && settings->devtools.value_or(false);
#else
         // Debug builds allow them unless the settings say false, even for a window with no
         // settings entry.
         bool enabled = settings == nullptr || settings->devtools.value_or(true);
#endif
         if (!enabled) return make_error("developer tools are off for web view " + entry.label);
         // Developer extras must be on before the inspector can be shown.
         webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(entry.view), TRUE);
         WebKitWebInspector* inspector = webkit_web_view_get_inspector(entry.view);
         // The inspector has its own web view only while it is open, so that test decides between
         // closing and showing.
         if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
           webkit_web_inspector_close(inspector);
         } else {
           webkit_web_inspector_show(inspector);
         }
         return json(nullptr);
       })},
  });
}

}  // namespace platform
