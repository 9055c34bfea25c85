// Windows with a web view: their creation from the settings, their events,
// the requests other threads make of them, and scripts and events to pages.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/framework/bridge_script.h"
#include "platform/framework/gate.h"
#include "platform/framework/gui.h"
#include "platform/uri_text.h"

namespace platform {

namespace {

WindowEntry* find_entry(Gui& gui, std::string_view label) {
  for (auto& entry : gui.windows) {
    if (entry->label == label && entry->window != nullptr) return entry.get();
  }
  return nullptr;
}


Error no_window(const WindowHandle& window) { return make_error("window not found: " + window.label); }

// Runs a request for `window` on the main thread; an error when the window is gone.
template <class R>
Result<R> with_window(const WindowHandle& window, std::function<R(WindowEntry&)> body) {
  Gui* gui = gui_of(window.app);
  if (gui == nullptr) return no_window(window);
  return call_on_main<Result<R>>(*gui, [gui, &window, &body]() -> Result<R> {
    WindowEntry* entry = find_entry(*gui, window.label);
    if (entry == nullptr) return no_window(window);
    return body(*entry);
  });
}

void send_window_event(WindowEntry* entry, const WindowEvent& event) {
  if (entry->handler) run_guarded_on_main([&] { entry->handler(event); });
}

void send_window_event(WindowEntry* entry, WindowEvent::Kind kind) { send_window_event(entry, WindowEvent{kind}); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->handler) {
    send_window_event(entry, WindowEvent::Kind::CloseRequested);
    return TRUE;
  }
  return FALSE;
}

// Hands a window event of kind `K` to the window's handler; GTK goes on as usual.
template <WindowEvent::Kind K>
gboolean forward_window_event(GtkWidget*, GdkEvent*, gpointer data) {
  send_window_event(static_cast<WindowEntry*>(data), K);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  send_window_event(entry, WindowEvent::Kind::Destroyed);
  entry->window = nullptr;
  entry->view = nullptr;
  Gui* gui = current_gui();
  if (gui == nullptr || gui->exiting) return;
  for (const auto& other : gui->windows) {
    if (other->window != nullptr) return;
  }
  run_guarded_on_main([gui] { exit_through_loop(*gui, 0); });
}


// --- navigation and drops ------------------------------------------------------

// The serialised session state of a web view, by its format's version.
#define ZORLA_FRAME_STATE "(ssssasmayxx(ii)dm(sa(uaysxmxmds))av)"
constexpr const char* kSessionStateV1 = "(qa(ts" ZORLA_FRAME_STATE "u)mu)";
constexpr const char* kSessionStateV2 = "(qa(s" ZORLA_FRAME_STATE "u)mu)";
#undef ZORLA_FRAME_STATE

bool is_own_scheme(const std::string& uri) {
  auto scheme = url_scheme(uri);
  return scheme && (*scheme == kLocalScheme || *scheme == kIpcScheme);
}

// Replaces the view's back and forward list by its current entry alone, so
// that no page can go back to what the window showed before.
void forget_history(WebKitWebView* view) {
  WebKitWebViewSessionState* state = webkit_web_view_get_session_state(view);
  GBytes* bytes = webkit_web_view_session_state_serialize(state);
  webkit_web_view_session_state_unref(state);
  // The serialised state: (version, entries, current index); the entry's
  // layout depends on the version.
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(bytes, &size));
  guint16 version = size >= 2 ? static_cast<guint16>(data[0] | (data[1] << 8)) : 0;
  const char* type = version == 1 ? kSessionStateV1 : version == 2 ? kSessionStateV2 : nullptr;
  GVariant* whole = type != nullptr ? g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE) : nullptr;
  g_bytes_unref(bytes);
  if (whole == nullptr) return;
  g_variant_ref_sink(whole);
  GVariant* entries = g_variant_get_child_value(whole, 1);
  GVariant* current = g_variant_get_child_value(whole, 2);
  gsize count = g_variant_n_children(entries);
  guint32 index = count > 0 ? static_cast<guint32>(count - 1) : 0;
  if (GVariant* present = g_variant_get_maybe(current)) {
    index = g_variant_get_uint32(present);
    g_variant_unref(present);
  }
  if (index < count) {
    GVariant* entry = g_variant_get_child_value(entries, index);
    GVariant* version_value = g_variant_get_child_value(whole, 0);
    GVariant* children[] = {version_value, g_variant_new_array(g_variant_get_type(entry), &entry, 1),
                            g_variant_new_maybe(G_VARIANT_TYPE_UINT32, g_variant_new_uint32(0))};
    GVariant* reduced = g_variant_ref_sink(g_variant_new_tuple(children, 3));
    GBytes* reduced_bytes = g_variant_get_data_as_bytes(reduced);
    if (WebKitWebViewSessionState* fresh = webkit_web_view_session_state_new(reduced_bytes)) {
      webkit_web_view_restore_session_state(view, fresh);
      webkit_web_view_session_state_unref(fresh);
    }
    g_bytes_unref(reduced_bytes);
    g_variant_unref(reduced);
    g_variant_unref(version_value);
    g_variant_unref(entry);
  }
  g_variant_unref(current);
  g_variant_unref(entries);
  g_variant_unref(whole);
}

// The history is forgotten as soon as a page from elsewhere is the list's
// current entry: the list takes it before the commit is reported, and before
// that page's script can count what lies behind it.
void forget_history_once_left(WindowEntry& entry) {
  if (entry.history_forgotten) return;
  WebKitBackForwardListItem* current =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(entry.view));
  const char* uri = current != nullptr ? webkit_back_forward_list_item_get_uri(current) : nullptr;
  if (uri == nullptr || is_own_scheme(uri)) return;
  entry.history_forgotten = true;
  forget_history(entry.view);
}

void on_back_forward_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
  forget_history_once_left(*static_cast<WindowEntry*>(data));
}

// Once a window shows a page from elsewhere, no navigation may lead back to
// the application's own schemes.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || entry->left_local) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || is_own_scheme(uri)) return;
  entry->left_local = true;
  forget_history_once_left(*entry);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  // A dropped file's address is never a page of the window.
  bool refused = url_scheme(target) == "file" || (entry->left_local && is_own_scheme(target));
  if (!refused) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkTargetList* uri_targets() {
  static GtkTargetList* targets = [] {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(list, 0);
    return list;
  }();
  return targets;
}

bool carries_uris(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, uri_targets()) != GDK_NONE;
}

// Drags that carry files or addresses are the window's: the web view never
// sees them, so a drop cannot navigate it. Other drags go to the page.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!carries_uris(widget, context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  GdkAtom target = gtk_drag_dest_find_target(widget, context, uri_targets());
  if (target == GDK_NONE) return FALSE;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                           guint, guint time, gpointer user_data) {
  if (gtk_drag_dest_find_target(widget, context, uri_targets()) == GDK_NONE) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  WindowEvent event{WindowEvent::Kind::DragDrop};
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        event.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  event.x = x;
  event.y = y;
  gtk_drag_finish(context, TRUE, FALSE, time);
  send_window_event(static_cast<WindowEntry*>(user_data), event);
}

std::string page_address(const WindowSettings& settings) {
  const std::string& url = settings.url;
  if (url.find("://") != std::string::npos) return url;
  return std::string(kLocalOrigin) + "/" + (url.rfind('/', 0) == 0 ? url.substr(1) : url);
}

WebKitUserContentManager* make_content_manager(const Gui& gui) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string script = bridge_script();
  for (const auto& plugin : gui.core->plugins) script += plugin.page_script;
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  return manager;
}

}  // namespace

WindowEntry* entry_of_view(Gui& gui, WebKitWebView* view) {
  for (auto& entry : gui.windows) {
    if (entry->view == view) return entry.get();
  }
  return nullptr;
}

void create_window(Gui& gui, const WindowSettings& settings) {
  auto entry = std::make_unique<WindowEntry>();
  entry->label = settings.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (settings.min_width && settings.min_height) {
    geometry.min_width = static_cast<int>(*settings.min_width);
    geometry.min_height = static_cast<int>(*settings.min_height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width && settings.max_height) {
    geometry.max_width = static_cast<int>(*settings.max_width);
    geometry.max_height = static_cast<int>(*settings.max_height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_position(GTK_WINDOW(window), settings.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), settings.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), settings.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(window), settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), settings.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), settings.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), settings.focus);
  if (auto icon = gui.core->context.default_window_icon) {
    GList* icons = g_list_append(nullptr, pixbuf_from_icon(*icon));
    for (const Icon& larger : gui.core->context.larger_window_icons) icons = g_list_append(icons, pixbuf_from_icon(larger));
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
  }

  WebKitUserContentManager* manager = make_content_manager(gui);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gui.web_context,
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(web_settings, settings.javascript_enabled);
  webkit_settings_set_enable_developer_extras(web_settings, settings.devtools.value_or(false));
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, FALSE);
  if (settings.user_agent) webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
  gtk_container_add(GTK_CONTAINER(window), view);

  entry->window = window;
  entry->view = WEBKIT_WEB_VIEW(view);
  WindowEntry* raw = entry.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::Resized>), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::StateChanged>),
                   raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::Focused>), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::Unfocused>), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(webkit_web_view_get_back_forward_list(WEBKIT_WEB_VIEW(view)), "changed",
                   G_CALLBACK(on_back_forward_changed), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), raw);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);
  gui.windows.push_back(std::move(entry));

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_address(settings).c_str());
  if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (settings.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (settings.visible) {
    gtk_widget_show_all(window);
    if (settings.focus) gtk_window_present(GTK_WINDOW(window));
  } else {
    gtk_widget_show(view);
  }
}

// --- events and scripts to pages ------------------------------------------------

namespace {

// The page a view shows, as the gate sees its calls. A view that has shown
// a page from elsewhere is never local again.
CallOrigin page_origin(const WindowEntry& entry) {
  CallOrigin origin;
  const char* uri = webkit_web_view_get_uri(entry.view);
  origin.url = uri != nullptr ? uri : "";
  std::string local_prefix = std::string(kLocalOrigin) + "/";
  origin.local = !entry.left_local && (origin.url == kLocalOrigin || origin.url.rfind(local_prefix, 0) == 0);
  origin.window_label = entry.label;
  origin.webview_label = entry.label;
  return origin;
}

}  // namespace

Result<void> gui_emit_to_pages(AppCore& core, const std::string& name, const nlohmann::json& payload) {
  Gui* gui = core.gui;
  std::string script = "window.__ZORLA__&&window.__ZORLA__.__emit(" +
                       nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  run_on_main(*gui, [gui, script = std::move(script)] {
    for (const auto& entry : gui->windows) {
      if (entry->view == nullptr || !may_hear_events(gui->core->context.grants, page_origin(*entry))) continue;
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

std::optional<WindowHandle> find_window(const AppHandle& app, std::string_view label) {
  Gui* gui = gui_of(app);
  if (gui == nullptr) return std::nullopt;
  std::string wanted(label);
  bool found = call_on_main<bool>(*gui, [gui, &wanted] { return find_entry(*gui, wanted) != nullptr; });
  if (!found) return std::nullopt;
  return WindowHandle{app, wanted};
}

std::vector<std::string> window_labels(const AppHandle& app) {
  Gui* gui = gui_of(app);
  if (gui == nullptr) return {};
  return call_on_main<std::vector<std::string>>(*gui, [gui] {
    std::vector<std::string> labels;
    for (const auto& entry : gui->windows) {
      if (entry->window != nullptr) labels.push_back(entry->label);
    }
    return labels;
  });
}

Result<void> eval_script(const WindowHandle& window, std::string script) {
  Gui* gui = gui_of(window.app);
  if (gui == nullptr) return no_window(window);
  std::string label = window.label;
  run_on_main(*gui, [gui, label, script = std::move(script)] {
    if (WindowEntry* entry = find_entry(*gui, label)) {
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

namespace {

// Whether the compositor has the window active: in front, with the focus.
bool window_active(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FOCUSED) != 0;
}

}  // namespace

// Shown, on X11. On Wayland a client is told neither that its window was
// minimised nor that others cover it, so there a window counts as visible
// only while it is shown and the compositor has it active (in front, with
// the focus): one the user may not see is brought to the front rather than
// hidden.
Result<bool> query_window_visible(const WindowHandle& window) {
  return with_window<bool>(window, [](WindowEntry& entry) -> bool {
    if (!gtk_widget_is_visible(entry.window)) return false;
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(entry.window))) return true;
    return window_active(entry.window);
  });
}

Result<bool> query_window_minimized(const WindowHandle& window) {
  return with_window<bool>(window, [](WindowEntry& entry) -> bool {
    GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
    return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

namespace {

// Carries out a request on the window; an error when the window is gone.
Result<void> request_on_window(const WindowHandle& window, void (*request)(GtkWindow*)) {
  auto done = with_window<bool>(window, [request](WindowEntry& entry) {
    request(GTK_WINDOW(entry.window));
    return true;
  });
  if (!done) return make_error(done.error());
  return {};
}

}  // namespace

Result<void> show_window(const WindowHandle& window) {
  auto done = with_window<bool>(window, [](WindowEntry& entry) {
    entry.hidden_to_tray = false;
    // A window hidden while minimised would map minimised again.
    gtk_window_deiconify(GTK_WINDOW(entry.window));
    gtk_widget_show(entry.window);
    return true;
  });
  if (!done) return make_error(done.error());
  return {};
}

// Hides the window into the tray; refused while no host shows the tray icon,
// since nothing could bring the window back.
Result<void> hide_window(const WindowHandle& window) {
  Gui* gui = gui_of(window.app);
  auto done = with_window<bool>(window, [gui](WindowEntry& entry) {
    if (!gui->tray_shown) return false;
    entry.hidden_to_tray = true;
    gtk_widget_hide(entry.window);
    return true;
  });
  if (!done) return make_error(done.error());
  if (!done.value()) return make_error("no tray icon is shown to bring the window back from");
  return {};
}

// Brings the window to the front with the focus. A Wayland compositor may
// leave a mapped window where it is when the window asks for the focus (sway
// does, unless told otherwise), while every compositor gives the focus to a
// window that it maps: there a shown window that is not active is mapped anew.
Result<void> focus_window(const WindowHandle& window) {
  return request_on_window(window, [](GtkWindow* gtk_window) {
    GtkWidget* widget = GTK_WIDGET(gtk_window);
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)) && gtk_widget_get_visible(widget) &&
        !window_active(widget)) {
      gtk_widget_hide(widget);
      gtk_widget_show(widget);
    }
    gtk_window_present(gtk_window);
  });
}

void register_window_event_handler(const WindowHandle& window, WindowEventHandler handler) {
  Gui* gui = gui_of(window.app);
  if (gui == nullptr) return;
  std::string label = window.label;
  run_on_main(*gui, [gui, label, handler = std::move(handler)]() mutable {
    if (WindowEntry* entry = find_entry(*gui, label)) entry->handler = std::move(handler);
  });
}

}  // namespace platform
