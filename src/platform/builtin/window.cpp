// The "window" set: queries of a window and the maximise toggle. Commands run
// on the main thread, where the command scheme answers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>

#include "platform/builtin/builtin.h"
#include "platform/builtin/window_queries.h"

namespace platform {

Result<Gui*> gui_for(const BuiltinCall& call) {
  // Fails with an error when there is no app handle, or when the app has no GUI.
  Gui* gui = call.app ? call.app.core().gui : nullptr;
  if (gui == nullptr) return make_error("this application has no windows");
  return gui;
}

const WindowSettings* settings_of(const BuiltinCall& call, const std::string& label) {
  // Returns the first config entry with the label. The pointer refers into the app's config and is
  // valid only while that list is unchanged.
  for (const auto& settings : app_context(call.app).config.windows) {
    if (settings.label == label) return &settings;
  }
  return nullptr;
}

int scale_of(GtkWidget* widget) { return gtk_widget_get_scale_factor(widget); }

nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }
nlohmann::json size_json(int width, int height) { return {{"height", height}, {"width", width}}; }

namespace {

using json = nlohmann::json;

// The window named by the "label" argument, by default the caller's own.
Result<WindowEntry*> target_window(const BuiltinCall& call) {
  ZORLA_TRY(gui, gui_for(call));
  ZORLA_TRY(label, optional_text_arg(call, "label"));
  // The label defaults to the caller's own window. Entries without a GTK window are skipped.
  std::string wanted = label.value_or(call.origin.window_label);
  for (auto& entry : gui->windows) {
    if (entry->label == wanted && entry->window != nullptr) return entry.get();
  }
  return make_error("window not found: " + wanted);
}

// Sizes and positions are answered in physical pixels.
json monitor_json(GdkMonitor* monitor) {
  // A null monitor gives JSON null.
  if (monitor == nullptr) return nullptr;
  // GDK geometry is logical, so each value is multiplied by the monitor's integer scale: a
  // 1920x1080 monitor at scale 2 answers 3840x2160.
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? json(model) : json(nullptr)},
          {"position", position_json(area.x * scale, area.y * scale)},
          {"scale_factor", static_cast<double>(scale)},
          {"size", size_json(area.width * scale, area.height * scale)},
          {"work_area", {{"position", position_json(work.x * scale, work.y * scale)},
                         {"size", size_json(work.width * scale, work.height * scale)}}}};
}

GdkWindowState state_of(WindowEntry& entry) {
  GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
  // A window not yet realized has no GdkWindow and reports an empty state, so every state flag
  // reads false.
  return gdk_window != nullptr ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
}

// A command about the target window.
BuiltinCommand on_window(std::function<Result<json>(const BuiltinCall&, WindowEntry&)> body) {
  return [body = std::move(body)](const BuiltinCall& call) -> Result<json> {
    ZORLA_TRY(entry, target_window(call));
    return body(call, *entry);
  };
}

BuiltinCommand window_query(std::function<json(WindowEntry&)> read) {
  return on_window([read = std::move(read)](const BuiltinCall&, WindowEntry& entry) -> Result<json> {
    return read(entry);
  });
}

BuiltinCommand window_setting(bool WindowSettings::*field) {
  return on_window([field](const BuiltinCall& call, WindowEntry& entry) -> Result<json> {
    const WindowSettings* settings = settings_of(call, entry.label);
    // A window with no settings entry answers true; otherwise the member named by field is read,
    // for example &WindowSettings::minimizable.
    return json(settings == nullptr || settings->*field);
  });
}

bool is_maximizable(const BuiltinCall& call, WindowEntry& entry) {
  const WindowSettings* settings = settings_of(call, entry.label);
  // A window must be resizable by GTK and not have maximizable set to false in its config.
  return gtk_window_get_resizable(GTK_WINDOW(entry.window)) && (settings == nullptr || settings->maximizable);
}

std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name != nullptr ? name : "";
  g_free(name);
  for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Dark wins if GTK prefers a dark theme or the lowercased theme name contains "dark", as
  // "Adwaita-Dark" does. Without GTK settings the answer is "light".
  return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

json all_monitors(GdkDisplay* display) {
  json list = json::array();
  // Monitors come in GDK's index order; each is converted as in monitor_json.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return list;
}

}  // namespace

Plugin window_command_set() {
  return make_command_set("window", {
      {"activity_name", unsupported_command()},
      {"scene_identifier", unsupported_command()},
      {"title", window_query([](WindowEntry& entry) {
         const char* title = gtk_window_get_title(GTK_WINDOW(entry.window));
         return json(title != nullptr ? title : "");
       })},
      {"is_visible", window_query([](WindowEntry& entry) { return json(gtk_widget_is_visible(entry.window) != FALSE); })},
      {"is_focused", window_query([](WindowEntry& entry) { return json(gtk_window_is_active(GTK_WINDOW(entry.window)) != FALSE); })},
      {"is_minimized", window_query([](WindowEntry& entry) { return json((state_of(entry) & GDK_WINDOW_STATE_ICONIFIED) != 0); })},
      {"is_maximized", window_query([](WindowEntry& entry) { return json(gtk_window_is_maximized(GTK_WINDOW(entry.window)) != FALSE); })},
      {"is_fullscreen", window_query([](WindowEntry& entry) { return json((state_of(entry) & GDK_WINDOW_STATE_FULLSCREEN) != 0); })},
      {"is_always_on_top", window_query([](WindowEntry& entry) { return json((state_of(entry) & GDK_WINDOW_STATE_ABOVE) != 0); })},
      {"is_decorated", window_query([](WindowEntry& entry) { return json(gtk_window_get_decorated(GTK_WINDOW(entry.window)) != FALSE); })},
      {"is_closable", window_query([](WindowEntry& entry) { return json(gtk_window_get_deletable(GTK_WINDOW(entry.window)) != FALSE); })},
      {"is_enabled", window_query([](WindowEntry& entry) { return json(gtk_widget_get_sensitive(entry.window) != FALSE); })},
      {"is_resizable", window_query([](WindowEntry& entry) { return json(gtk_window_get_resizable(GTK_WINDOW(entry.window)) != FALSE); })},
      {"is_minimizable", window_setting(&WindowSettings::minimizable)},
      {"is_maximizable", on_window([](const BuiltinCall& call, WindowEntry& entry) -> Result<json> {
         return json(is_maximizable(call, entry));
       })},
      {"scale_factor", window_query([](WindowEntry& entry) { return json(static_cast<double>(scale_of(entry.window))); })},
      {"inner_size", window_query([](WindowEntry& entry) {
         // gtk_window_get_size gives the client area in logical units; it is scaled by the
         // window's factor.
         int width = 0, height = 0, scale = scale_of(entry.window);
         gtk_window_get_size(GTK_WINDOW(entry.window), &width, &height);
         return size_json(width * scale, height * scale);
       })},
      {"outer_size", window_query([](WindowEntry& entry) {
         int scale = scale_of(entry.window);
         GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
         GdkRectangle frame{0, 0, 0, 0};
         // Frame extents include decorations. An unrealized window keeps the zero rectangle, so it
         // answers 0x0.
         if (gdk_window != nullptr) gdk_window_get_frame_extents(gdk_window, &frame);
         return size_json(frame.width * scale, frame.height * scale);
       })},
      {"inner_position", window_query([](WindowEntry& entry) {
         int x = 0, y = 0, scale = scale_of(entry.window);
         // The origin is the client area's top-left on screen, or 0,0 while unrealized.
         if (GdkWindow* gdk_window = gtk_widget_get_window(entry.window)) gdk_window_get_origin(gdk_window, &x, &y);
         return position_json(x * scale, y * scale);
       })},
      {"outer_position", window_query([](WindowEntry& entry) {
         int scale = scale_of(entry.window);
         GdkRectangle frame{0, 0, 0, 0};
         if (GdkWindow* gdk_window = gtk_widget_get_window(entry.window)) gdk_window_get_frame_extents(gdk_window, &frame);
         return position_json(frame.x * scale, frame.y * scale);
       })},
      {"current_monitor", window_query([](WindowEntry& entry) {
         GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
         // A window not yet realized has no monitor and answers null.
         if (gdk_window == nullptr) return json(nullptr);
         return monitor_json(gdk_display_get_monitor_at_window(gtk_widget_get_display(entry.window), gdk_window));
       })},
      {"primary_monitor", window_query([](WindowEntry& entry) {
         return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(entry.window)));
       })},
      {"available_monitors", window_query([](WindowEntry& entry) { return all_monitors(gtk_widget_get_display(entry.window)); })},
      {"monitor_from_point", on_window([](const BuiltinCall& call, WindowEntry& entry) -> Result<json> {
         ZORLA_TRY(x, number_arg(call, "x"));
         ZORLA_TRY(y, number_arg(call, "y"));
         GdkDisplay* display = gtk_widget_get_display(entry.window);
         for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
           GdkMonitor* monitor = gdk_display_get_monitor(display, i);
           int scale = gdk_monitor_get_scale_factor(monitor);
           GdkRectangle area;
           gdk_monitor_get_geometry(monitor, &area);
           // The physical point is tested against each monitor's scaled, half-open rectangle, and
           // the first hit wins. A monitor at 0,0, 1920 wide at scale 2, covers x from 0 up to but
           // not including 3840.
           if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
               y < (area.y + area.height) * scale) {
             return monitor_json(monitor);
           }
         }
         // A point on no monitor gives null instead of an error.
         return json(nullptr);
       })},
      {"cursor_position", window_query([](WindowEntry& entry) {
         int x = 0, y = 0, scale = scale_of(entry.window);
         GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(entry.window));
         if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
           // The pointer position is in logical screen coordinates and is scaled by this window's
           // factor, not by the monitor under the pointer.
           gdk_device_get_position(pointer, nullptr, &x, &y);
         }
         return position_json(x * scale, y * scale);
       })},
      {"theme", window_query([](WindowEntry&) { return json(theme_name()); })},
      {"get_all_windows", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(gui, gui_for(call));
         json labels = json::array();
         for (const auto& entry : gui->windows) {
           // Entries that hold only a web view, with no GTK window, are left out.
           if (entry->window != nullptr) labels.push_back(entry->label);
         }
         return labels;
       }},
      {"internal_toggle_maximize", on_window([](const BuiltinCall& call, WindowEntry& entry) -> Result<json> {
         // On a window that cannot be maximized, the toggle does nothing and still succeeds.
         if (!is_maximizable(call, entry)) return json(nullptr);
         if (gtk_window_is_maximized(GTK_WINDOW(entry.window))) {
           gtk_window_unmaximize(GTK_WINDOW(entry.window));
         } else {
           gtk_window_maximize(GTK_WINDOW(entry.window));
         }
         return json(nullptr);
       })},
  });
}

}  // namespace platform
