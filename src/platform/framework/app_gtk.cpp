// The desktop framework on GTK 3 and WebKitGTK: windows with a web view, the
// embedded-asset and command schemes, events and scripts to pages, the tray
// icon and the run loop. Every GTK call happens on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <thread>

#include "platform/framework/app_core.h"
#include "platform/framework/bridge_script.h"
#include "platform/builtin/builtin.h"
#include "platform/diagnostic.h"
#include "platform/exit.h"
#include "platform/framework/gate.h"
#include "platform/framework/gui.h"
#include "platform/stop.h"

namespace platform {

namespace {

// Set by build_app. on_destroy reads it because its own callback data is the window entry.
Gui* the_gui = nullptr;  // one application per process

// Null for an empty handle and for a headless application; callers treat that as "no window".
Gui* gui_of(const AppHandle& app) { return app ? app.core().gui : nullptr; }

// Entries stay in gui.windows after their window is destroyed (on_destroy nulls `window`). This
// skip makes the label of a closed window count as missing.
WindowEntry* find_entry(Gui& gui, std::string_view label) {
  for (auto& entry : gui.windows) {
    if (entry->label == label && entry->window != nullptr) return entry.get();
  }
  return nullptr;
}

// Destroyed entries have a null view, so they never match the view of a live request.
WindowEntry* entry_of_view(Gui& gui, WebKitWebView* view) {
  for (auto& entry : gui.windows) {
    if (entry->view == view) return entry.get();
  }
  return nullptr;
}

Error no_window(const WindowHandle& window) { return make_error("window not found: " + window.label); }

// Runs a request for `window` on the main thread; an error when the window is gone.
template <class R>
Result<R> with_window(const WindowHandle& window, std::function<R(WindowEntry&)> body) {
  // The label lookup happens inside the main-thread call. A window closed between the caller's
  // check and this request is therefore reported as not found.
  Gui* gui = gui_of(window.app);
  if (gui == nullptr) return no_window(window);
  return call_on_main<Result<R>>(*gui, [gui, &window, &body]() -> Result<R> {
    WindowEntry* entry = find_entry(*gui, window.label);
    if (entry == nullptr) return no_window(window);
    return body(*entry);
  });
}

void deliver_run_event(Gui& gui, RunEvent event) {
  // Run events are dropped before run_event_loop installs its handler, and after the core has been
  // released.
  if (!gui.run_handler) return;
  auto core = gui.weak_core.lock();
  if (!core) return;
  gui.run_handler(AppHandle(core), event);
}

[[noreturn]] void exit_through_loop(Gui& gui, int code) {
  // `exiting` is set first so that window destruction during the exit cannot start a second exit.
  // The handler then sees ExitRequested and Exit in that order; it cannot cancel the exit here,
  // and clean-up runs before the process ends.
  gui.exiting = true;
  deliver_run_event(gui, {RunEvent::Kind::ExitRequested, code});
  deliver_run_event(gui, {RunEvent::Kind::Exit, code});
  auto core = gui.weak_core.lock();
  if (core) run_exit_cleanup(AppHandle(core));
  exit_process(code);
}

// --- the embedded-asset scheme -----------------------------------------------

const char* mime_type_of(std::string_view path) {
  // The suffix test is case-sensitive: "INDEX.HTML" is served as application/octet-stream.
  auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, int status, const char* mime,
                       const std::string& allow_origin) {
  gsize size = bytes.size();
  GBytes* data = g_bytes_new(bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Asset responses pass an empty origin, so only command responses carry this header. no-store
  // keeps every response out of the cache.
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  run_guarded_on_main([&] {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // An empty path or the root serves /index.html; any other path goes to the asset table as
    // given.
    if (path.empty() || path == "/") path = "/index.html";
    const AssetTable* assets = gui->core->context.assets.get();
    // An application without an asset table answers every asset request with not-found, as for a
    // missing file.
    auto bytes = assets != nullptr ? assets->read(path) : Result<std::vector<uint8_t>>(make_error("no assets"));
    if (!bytes) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string body(bytes->begin(), bytes->end());
    finish_with_bytes(request, std::move(body), 200, mime_type_of(path), "");
  });
}

// --- the command scheme ------------------------------------------------------

// Keeps a request alive until it is answered; released on the main thread.
struct PendingRequest {
  // The reference keeps the request alive until it is answered, possibly from another thread.
  // Copying is deleted, so the one object, shared through shared_ptr, releases it exactly once.
  PendingRequest(Gui* owner, WebKitURISchemeRequest* held) : gui(owner), request(held) { g_object_ref(request); }
  PendingRequest(const PendingRequest&) = delete;
  Gui* gui;
  WebKitURISchemeRequest* request;
  std::string allow_origin;
  ~PendingRequest() {
    WebKitURISchemeRequest* owned = request;
    // The release is posted to the main thread because the last shared_ptr may be dropped on
    // whatever thread answered.
    run_on_main(*gui, [owned] { g_object_unref(owned); });
  }
};

// A success becomes status 200 with the JSON value. An error becomes status 400 with the error
// text as a JSON string. The replace handler swaps invalid UTF-8 in strings instead of throwing
// during dump.
void answer_request(const std::shared_ptr<PendingRequest>& pending, Result<nlohmann::json> answer) {
  std::string body;
  int status;
  if (answer) {
    body = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    status = 200;
  } else {
    body = nlohmann::json(answer.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    status = 400;
  }
  // `pending` is captured by value, so the request stays referenced until its response is finished
  // on the main thread.
  run_on_main(*pending->gui, [pending, body = std::move(body), status]() mutable {
    finish_with_bytes(pending->request, std::move(body), status, "application/json", pending->allow_origin);
  });
}

// Reads the whole body in 16 KiB chunks. End of stream or a read error ends the loop, so a failed
// read yields the bytes read so far. A request without a body yields an empty string.
std::string read_request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  while (true) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  return value != nullptr ? value : "";
}

CallOrigin origin_of(Gui& gui, WebKitURISchemeRequest* request) {
  CallOrigin origin;
  std::string origin_header = request_header(request, "Origin");
  // The call is local only when the Origin header equals kLocalOrigin exactly.
  origin.local = origin_header == kLocalOrigin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view != nullptr) {
    if (const char* uri = webkit_web_view_get_uri(view)) origin.url = uri;
    // Both labels come from the one entry, because each window here holds a single web view.
    if (WindowEntry* entry = entry_of_view(gui, view)) {
      origin.window_label = entry->label;
      origin.webview_label = entry->label;
    }
  }
  // For a remote caller that sends an Origin header, that header replaces the view's address as
  // the URL the gate judges.
  if (!origin.local && !origin_header.empty()) origin.url = origin_header;
  return origin;
}

InvokeBody parse_body(const std::string& content_type, std::string raw) {
  // A prefix test, so "application/octet-stream; x" also gives raw bytes.
  if (content_type.rfind("application/octet-stream", 0) == 0) return std::vector<uint8_t>(raw.begin(), raw.end());
  if (raw.empty()) return nlohmann::json();
  // Parsing without exceptions: malformed JSON, like an empty body, becomes null arguments rather
  // than an error.
  auto value = nlohmann::json::parse(raw, nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

// The framework's own sets first, then the registered plugins.
void run_builtin(Gui& gui, const GateVerdict& verdict, const CallOrigin& origin, const std::string& name,
                 const InvokeBody& body, const std::shared_ptr<PendingRequest>& pending) {
  AppHandle app(gui.weak_core.lock());
  // A binary body reaches the built-in sets as a JSON binary value.
  nlohmann::json args = std::holds_alternative<nlohmann::json>(body)
                            ? std::get<nlohmann::json>(body)
                            : nlohmann::json::binary(std::get<std::vector<uint8_t>>(body));
  // A set is tried only when its name equals the verdict's set. A handler that returns none passes
  // the call to the next set of the same name.
  auto try_set = [&](const Plugin& set) {
    if (set.name != verdict.set || !set.handle) return false;
    auto answer = set.handle(app, origin, verdict.command, args);
    if (!answer) return false;
    answer_request(pending, std::move(*answer));
    return true;
  };
  // The framework's sets are searched before the plugins, and the first set that answers ends the
  // search.
  for (const auto& set : core_command_sets()) {
    if (try_set(set)) return;
  }
  for (const auto& plugin : gui.core->plugins) {
    if (try_set(plugin)) return;
  }
  answer_request(pending, make_error(command_not_found_text(name)));
}

void serve_command(WebKitURISchemeRequest* request, gpointer data) {
  // Order of steps: hold the request, choose the CORS origin, decode the command name, judge it at
  // the gate, and only then read and parse the body. Built-in commands then go to run_builtin, and
  // everything else goes to the application's invoke handler.
  auto* gui = static_cast<Gui*>(data);
  run_guarded_on_main([&] {
    auto pending = std::make_shared<PendingRequest>(gui, request);
    std::string origin_header = request_header(request, "Origin");
    // The response echoes the caller's Origin, or uses * when the request has none.
    pending->allow_origin = origin_header.empty() ? "*" : origin_header;

    const char* path = webkit_uri_scheme_request_get_path(request);
    // The leading slash is dropped and the rest percent-decoded, so "/a%3Ab" becomes "a:b".
    // g_uri_unescape_string returns null for a malformed escape, and then the undecoded name is
    // kept.
    std::string name = path != nullptr && path[0] == '/' ? path + 1 : (path != nullptr ? path : "");
    if (char* decoded = g_uri_unescape_string(name.c_str(), nullptr)) {
      name = decoded;
      g_free(decoded);
    }
    CallOrigin origin = origin_of(*gui, request);
    GateVerdict verdict = judge_call(gui->core->context.grants, origin, name);
    // A refused call is answered before its body is read.
    if (verdict.kind == GateVerdict::Kind::Refuse) {
      answer_request(pending, make_error(not_allowed_text(name)));
      return;
    }
    InvokeBody body = parse_body(request_header(request, "Content-Type"), read_request_body(request));
    if (verdict.kind == GateVerdict::Kind::BuiltIn) {
      run_builtin(*gui, verdict, origin, name, body, pending);
      return;
    }
    // The Responder answers through the same pending request, so the invoke handler may reply
    // later from another thread.
    Invocation call{name, std::move(body),
                    Responder([pending](Result<nlohmann::json> answer) { answer_request(pending, std::move(answer)); }),
                    gui->weak_core.lock()};
    // With no handler, or a handler that returns false, the call is answered as not found. A
    // handled call is answered only through its Responder.
    bool handled = gui->core->invoke_handler && gui->core->invoke_handler(call);
    if (!handled) answer_request(pending, make_error(command_not_found_text(name)));
  });
}

// --- windows -----------------------------------------------------------------

void send_window_event(WindowEntry* entry, WindowEvent::Kind kind) {
  if (entry->handler) run_guarded_on_main([&] { entry->handler(WindowEvent{kind}); });
}

// With a handler, the close is vetoed (TRUE stops GTK's default destroy) and the handler decides
// what to do. Without one, GTK destroys the window.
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
  // Returning FALSE lets GTK process the event normally after the handler has seen it.
  send_window_event(static_cast<WindowEntry*>(data), K);
  return FALSE;
}

// The handler still sees Destroyed before the pointers are nulled. After that, lookups treat the
// entry as gone.
void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  send_window_event(entry, WindowEvent::Kind::Destroyed);
  entry->window = nullptr;
  entry->view = nullptr;
  Gui* gui = the_gui;
  // When the last live window closes outside an exit, the application exits through the loop with
  // code 0.
  if (gui == nullptr || gui->exiting) return;
  for (const auto& other : gui->windows) {
    if (other->window != nullptr) return;
  }
  run_guarded_on_main([gui] { exit_through_loop(*gui, 0); });
}

GdkPixbuf* pixbuf_from_icon(const Icon& icon) { return pixbuf_from_rgba(icon.rgba, icon.width, icon.height); }

// An address containing "://" is used as is. Anything else is placed under the local origin with
// at most one leading slash removed, so "/index.html" and "index.html" both give kLocalOrigin +
// "/index.html".
std::string page_address(const WindowSettings& settings) {
  const std::string& url = settings.url;
  if (url.find("://") != std::string::npos) return url;
  return std::string(kLocalOrigin) + "/" + (url.rfind('/', 0) == 0 ? url.substr(1) : url);
}

// Every window gets the same script: the bridge script, then each plugin's page script in
// registration order. The framework's own sets add no script. It runs at document start in every
// frame.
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

void create_window(Gui& gui, const WindowSettings& settings) {
  auto entry = std::make_unique<WindowEntry>();
  entry->label = settings.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
  GdkGeometry geometry{};
  int hints = 0;
  // A minimum or maximum size applies only when both its width and height are given; one alone is
  // ignored.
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
  // accept-focus controls whether the window can take focus at all; focus-on-map only whether it
  // takes focus when first shown.
  gtk_window_set_accept_focus(GTK_WINDOW(window), settings.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), settings.focus);
  if (auto icon = gui.core->context.default_window_icon) {
    GdkPixbuf* pixbuf = pixbuf_from_icon(*icon);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* manager = make_content_manager(gui);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gui.web_context,
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(web_settings, settings.javascript_enabled);
  // Developer tools stay off unless the settings turn them on.
  webkit_settings_set_enable_developer_extras(web_settings, settings.devtools.value_or(false));
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, FALSE);
  if (settings.user_agent) webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
  gtk_container_add(GTK_CONTAINER(window), view);

  entry->window = window;
  entry->view = WEBKIT_WEB_VIEW(view);
  // The raw entry pointer is the data of every signal. It stays valid while the entry remains in
  // gui.windows, which owns it.
  WindowEntry* raw = entry.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::Resized>), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::StateChanged>),
                   raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::Focused>), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(forward_window_event<WindowEvent::Kind::Unfocused>), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  gui.windows.push_back(std::move(entry));

  // The page is loaded only after the entry is registered, so command requests from it find their
  // window.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_address(settings).c_str());
  if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (settings.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (settings.visible) {
    gtk_widget_show_all(window);
    if (settings.focus) gtk_window_present(GTK_WINDOW(window));
  } else {
    // For a hidden window only the view is shown. A later gtk_widget_show on the window, which
    // does not show children, then shows the page.
    gtk_widget_show(view);
  }
}

void setup_web_context(Gui& gui) {
  // Both schemes receive the Gui as their data. The command scheme is marked CORS-enabled so that
  // remote pages can fetch it, subject to the origin header that serve_command sends.
  gui.web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(gui.web_context, kLocalScheme, serve_asset, &gui, nullptr);
  webkit_web_context_register_uri_scheme(gui.web_context, kIpcScheme, serve_command, &gui, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(gui.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  // Pages of other origins may not load or frame the application's own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

// --- tray --------------------------------------------------------------------

TrayIconEvent::Button button_of(guint button) {
  // GDK numbers the buttons 1 left, 2 middle, 3 right. Any other button is reported as Left.
  if (button == 3) return TrayIconEvent::Button::Right;
  if (button == 2) return TrayIconEvent::Button::Middle;
  return TrayIconEvent::Button::Left;
}

void send_tray_event(Gui& gui, TrayIconEvent event) {
  // A tray without an icon handler ignores every press and release event. The menu still opens on
  // release.
  if (!gui.tray_settings.icon_handler) return;
  TrayIcon tray(AppHandle(gui.weak_core.lock()), gui.tray_settings.id);
  run_guarded_on_main([&] { gui.tray_settings.icon_handler(tray, event); });
}

// The tray event of a button press or release on the icon.
TrayIconEvent tray_click(const Gui& gui, const GdkEventButton* event, TrayIconEvent::Kind kind,
                         TrayIconEvent::ButtonState state) {
  TrayIconEvent tray_event{};
  tray_event.kind = kind;
  tray_event.button = button_of(event->button);
  tray_event.state = state;
  tray_event.id = gui.tray_settings.id;
  // Root coordinates, that is, screen positions rather than positions relative to the icon.
  tray_event.x = event->x_root;
  tray_event.y = event->y_root;
  return tray_event;
}

gboolean on_tray_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  // GDK sends a plain press for each click and an extra 2BUTTON press on a double click. A double
  // click therefore delivers two Click-Down events and then one DoubleClick; triple presses are
  // swallowed.
  if (event->type == GDK_3BUTTON_PRESS) return TRUE;
  auto kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
  send_tray_event(*gui, tray_click(*gui, event, kind, TrayIconEvent::ButtonState::Down));
  return TRUE;
}

gboolean on_tray_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  // A release is always reported as Click-Up, even when it ends a double click.
  TrayIconEvent tray_event = tray_click(*gui, event, TrayIconEvent::Kind::Click, TrayIconEvent::ButtonState::Up);
  send_tray_event(*gui, tray_event);
  // The menu opens only on release. By default that is the right button only; the middle button
  // never opens it.
  bool opens = (tray_event.button == TrayIconEvent::Button::Left && gui->tray_settings.menu_on_left_release) ||
               (tray_event.button == TrayIconEvent::Button::Right && gui->tray_settings.menu_on_right_release);
  if (opens && gui->tray_menu != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(gui->tray_menu), reinterpret_cast<GdkEvent*>(event));
  }
  return TRUE;
}

// One per menu item. It is freed by the destroy notifier when the item's signal is disconnected or
// the item is destroyed.
struct MenuActivation {
  Gui* gui;
  std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<MenuActivation*>(data);
  Gui* gui = activation->gui;
  if (!gui->tray_settings.menu_handler) return;
  AppHandle app(gui->weak_core.lock());
  std::string id = activation->id;
  run_guarded_on_main([&] { gui->tray_settings.menu_handler(app, id); });
}

GtkWidget* build_gtk_menu(Gui& gui, const Menu& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const auto& item : menu.items) {
    GtkWidget* gtk_item = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(gtk_item, item.enabled);
    auto* activation = new MenuActivation{&gui, item.id};
    g_signal_connect_data(gtk_item, "activate", G_CALLBACK(on_menu_activate), activation,
                          [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
                          static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), gtk_item);
  }
  gtk_widget_show_all(gtk_menu);
  // Sinking the floating reference lets the menu live unattached to any widget. gui->tray_menu
  // holds it.
  g_object_ref_sink(gtk_menu);
  return gtk_menu;
}

}  // namespace

// --- events and scripts to pages ------------------------------------------------

Result<void> gui_emit_to_pages(AppCore& core, const std::string& name, const nlohmann::json& payload) {
  Gui* gui = core.gui;
  // The script calls the page's emitter only if that global exists. Name and payload are
  // serialised as JSON, which is a valid script literal.
  std::string script = "window.__ZORLA__&&window.__ZORLA__.__emit(" +
                       nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  // The script is posted to the main thread and success is returned at once. Windows whose view is
  // gone are skipped.
  run_on_main(*gui, [gui, script = std::move(script)] {
    for (const auto& entry : gui->windows) {
      if (entry->view == nullptr) continue;
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

std::optional<WindowHandle> find_window(const AppHandle& app, std::string_view label) {
  Gui* gui = gui_of(app);
  if (gui == nullptr) return std::nullopt;
  std::string wanted(label);
  // The handle carries only the label. If the window closes later, requests through the handle
  // return not found.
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
  // Success is returned before the script runs. If the window is gone by then, the script is
  // dropped without an error.
  run_on_main(*gui, [gui, label, script = std::move(script)] {
    if (WindowEntry* entry = find_entry(*gui, label)) {
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

Result<bool> query_window_visible(const WindowHandle& window) {
  return with_window<bool>(window, [](WindowEntry& entry) -> bool { return gtk_widget_is_visible(entry.window); });
}

Result<bool> query_window_minimized(const WindowHandle& window) {
  return with_window<bool>(window, [](WindowEntry& entry) -> bool {
    GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
    // A window that has no GdkWindow yet (not realised) counts as not minimised.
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
  // The error from the lookup is passed on with its text unchanged.
  if (!done) return make_error(done.error());
  return {};
}

}  // namespace

Result<void> show_window(const WindowHandle& window) {
  return request_on_window(window, [](GtkWindow* gtk_window) {
    // A window hidden while minimised would map minimised again.
    gtk_window_deiconify(gtk_window);
    gtk_widget_show(GTK_WIDGET(gtk_window));
  });
}

Result<void> hide_window(const WindowHandle& window) {
  return request_on_window(window, [](GtkWindow* gtk_window) { gtk_widget_hide(GTK_WIDGET(gtk_window)); });
}

Result<void> focus_window(const WindowHandle& window) {
  // gtk_window_present shows, raises and focuses the window.
  return request_on_window(window, gtk_window_present);
}

void register_window_event_handler(const WindowHandle& window, WindowEventHandler handler) {
  Gui* gui = gui_of(window.app);
  if (gui == nullptr) return;
  std::string label = window.label;
  // A later call replaces the earlier handler. Once a handler is set, the window's close button
  // only reports CloseRequested.
  run_on_main(*gui, [gui, label, handler = std::move(handler)]() mutable {
    if (WindowEntry* entry = find_entry(*gui, label)) entry->handler = std::move(handler);
  });
}

Result<void> request_app_exit(const AppHandle& app, int code) {
  Gui* gui = gui_of(app);
  // Exit requests are refused before run_event_loop starts. Once it runs, the request returns
  // before the exit happens.
  if (gui == nullptr || !gui->loop_running) return make_error("the event loop is not running");
  run_on_main(*gui, [gui, code] { exit_through_loop(*gui, code); });
  return {};
}

void run_exit_cleanup(const AppHandle& app) {
  Gui* gui = gui_of(app);
  if (gui == nullptr) return;
  // Windows are hidden, not destroyed, so on_destroy is not triggered. `exiting` also stops any
  // later destroy from starting another exit.
  gui->exiting = true;
  if (gui->tray != nullptr) gtk_status_icon_set_visible(gui->tray, FALSE);
  for (auto& entry : gui->windows) {
    if (entry->window != nullptr) gtk_widget_hide(entry->window);
  }
}

Result<TrayIcon> build_tray_icon(const AppHandle& app, TrayIconSettings settings) {
  Gui* gui = gui_of(app);
  if (gui == nullptr) return make_error("no windowing system to show a tray icon on");
  // The pixel count must match the size: a 16×16 icon needs 16·16·4 = 1024 bytes.
  if (settings.icon.rgba.size() != static_cast<size_t>(settings.icon.width) * settings.icon.height * 4 ||
      settings.icon.width == 0) {
    return make_error("the tray icon's pixels do not match its size");
  }
  // `settings` is captured by reference and moved into gui->tray_settings on the main thread. The
  // handlers are read from there at each event.
  return call_on_main<Result<TrayIcon>>(*gui, [gui, &settings]() -> Result<TrayIcon> {
    // The icon keeps a copy of the pixels.
    auto pixels = std::make_shared<std::vector<uint8_t>>(settings.icon.rgba.begin(), settings.icon.rgba.end());
    Icon copy{{pixels->data(), pixels->size()}, settings.icon.width, settings.icon.height};
    GdkPixbuf* pixbuf = pixbuf_from_icon(copy);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* tray = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(tray, settings.tooltip.c_str());
    gtk_status_icon_set_title(tray, settings.tooltip.c_str());
    gtk_status_icon_set_name(tray, settings.id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    gui->tray = tray;
    // The menu is built from the settings before they are moved.
    gui->tray_menu = build_gtk_menu(*gui, settings.menu);
    gui->tray_settings = std::move(settings);
    g_signal_connect(tray, "button-press-event", G_CALLBACK(on_tray_press), gui);
    g_signal_connect(tray, "button-release-event", G_CALLBACK(on_tray_release), gui);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(tray, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return TrayIcon(AppHandle(gui->weak_core.lock()), gui->tray_settings.id);
  });
}

// --- building and running --------------------------------------------------------

Result<App> build_app(AppBuilder&& builder, AppContext&& context) {
  // Fails when GTK cannot open a display; create_headless_app serves that case.
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
  std::shared_ptr<AppCore> core = make_app_core(std::move(builder), std::move(context));
  // Because the Gui is never freed, the raw pointers given to schemes, signals and menu items stay
  // valid.
  auto* gui = new Gui();  // lives until the process ends
  gui->core = core.get();
  // The Gui reaches the core through a raw pointer and a weak one, so it does not keep the core
  // alive by itself.
  gui->weak_core = core;
  gui->main_thread = std::this_thread::get_id();
  core->gui = gui;
  the_gui = gui;
  setup_web_context(*gui);
  // Only windows whose settings say `create` are made, all before the loop runs.
  for (const auto& settings : core->context.config.windows) {
    if (settings.create) create_window(*gui, settings);
  }
  return App(AppHandle(core));
}

void run_event_loop(App&& app, RunEventHandler handler) {
  Gui* gui = gui_of(app.handle());
  if (gui == nullptr) stop("the application has no event loop");
  gui->run_handler = std::move(handler);
  gui->loop_running = true;
  // The setup hook and the Ready event run once, on the loop's first idle pass after gtk_main
  // starts. A failing hook stops the process with its error text.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* gui = static_cast<Gui*>(data);
        run_guarded_on_main([gui] {
          auto core = gui->weak_core.lock();
          App ready_app{AppHandle(core)};
          if (core->setup_hook) {
            auto result = core->setup_hook(ready_app);
            if (!result) stop("Failed to setup app: error encountered during setup hook: " + result.error());
          }
          deliver_run_event(*gui, {RunEvent::Kind::Ready, 0});
        });
        return G_SOURCE_REMOVE;
      },
      gui, nullptr);
  gtk_main();
  // If gtk_main ever returns, the application exits through the same path with code 0.
  exit_through_loop(*gui, 0);
}

}  // namespace platform
