#pragma once
// Inside the framework's windowing side: the windows, the tray and the loop,
// and how other threads reach them. Everything here runs on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/framework/app_core.h"
#include "platform/framework/status_notifier.h"
#include "platform/stop.h"

namespace platform {

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowEventHandler handler;
  bool left_local = false;  // the view has shown a page that is not the application's
  bool history_forgotten = false;  // the history before the first page from elsewhere
  bool hidden_to_tray = false;  // hidden by a hide request, to come back through the tray
};

struct Gui {
  AppCore* core = nullptr;
  std::weak_ptr<AppCore> weak_core;
  std::thread::id main_thread;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WindowEntry>> windows;
  RunEventHandler run_handler;
  bool loop_running = false;
  bool exiting = false;
  bool display_lost = false;

  // What other threads have queued for the main thread, and whether a turn
  // of the loop is already asked for to run it.
  std::mutex queue_mutex;
  std::vector<std::function<void()>> queued;
  bool queue_scheduled = false;

  GtkStatusIcon* tray = nullptr;  // the XEmbed icon, there while no watcher has the item
  std::vector<uint8_t> tray_pixels;  // the tray icon's pixels, which its settings point to
  GtkWidget* tray_menu = nullptr;
  TrayIconSettings tray_settings;
  std::unique_ptr<StatusNotifierItem> notifier;  // none without a session bus
  bool tray_known = false;  // whether it is known yet if a host shows the icon
  bool tray_shown = false;  // whether a watcher or an XEmbed tray manager shows it
};

// The one application's windowing side; null before it is built.
Gui* current_gui();

inline Gui* gui_of(const AppHandle& app) { return app ? app.core().gui : nullptr; }

inline bool on_main_thread(const Gui& gui) { return std::this_thread::get_id() == gui.main_thread; }

// A new pixbuf holding a copy of RGBA pixels, 4 bytes a pixel.
inline GdkPixbuf* pixbuf_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

inline GdkPixbuf* pixbuf_from_icon(const Icon& icon) { return pixbuf_from_rgba(icon.rgba, icon.width, icon.height); }

// Runs `body` on the main thread: at once when called there, else queued.
// Queued bodies run in the order given, as many as are waiting in one turn
// of the loop.
void run_on_main(Gui& gui, std::function<void()> body);

// Runs `body` on the main thread and waits for its result.
template <class R>
R call_on_main(Gui& gui, std::function<R()> body) {
  if (on_main_thread(gui)) return body();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  run_on_main(gui, [promise, body = std::move(body)] { promise->set_value(body()); });
  return future.get();
}

// Shared between the files of the windowing side.
void setup_web_context(Gui& gui);                                  // the two schemes
void create_window(Gui& gui, const WindowSettings& settings);       // windows
WindowEntry* entry_of_view(Gui& gui, WebKitWebView* view);          // windows
void hide_tray(Gui& gui);                                           // tray
// Names a status icon's XEmbed window (its WM_CLASS) without unrealizing it, as
// gtk_status_icon_set_name does.
void name_status_icon(GtkStatusIcon* icon, const std::string& name);  // tray
// The loop: exit events, clean-up, then the end of the process with `code`,
// or by `signal` when one is given.
[[noreturn]] void exit_through_loop(Gui& gui, int code, int signal = 0);

}  // namespace platform
