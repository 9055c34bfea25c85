// Building the application on GTK and running its loop: the ready event and the
// set-up hook, the exit request, and the exit road that every end of the loop takes,
// including the ends that come from outside: SIGTERM, SIGINT, SIGHUP and a lost display.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <thread>

#include "platform/exit.h"
#include "platform/framework/gui.h"

namespace platform {

namespace {

Gui* the_gui = nullptr;  // one application per process

void deliver_run_event(Gui& gui, RunEvent event) {
  if (!gui.run_handler) return;
  auto core = gui.weak_core.lock();
  if (!core) return;
  gui.run_handler(AppHandle(core), event);
}

}  // namespace

Gui* current_gui() { return the_gui; }

namespace {

gboolean run_queued(gpointer data) {
  auto& gui = *static_cast<Gui*>(data);
  std::vector<std::function<void()>> bodies;
  {
    std::lock_guard lock(gui.queue_mutex);
    bodies.swap(gui.queued);
    gui.queue_scheduled = false;
  }
  for (const auto& body : bodies) run_guarded_on_main(body);
  return G_SOURCE_REMOVE;
}

}  // namespace

// One source wakes the loop for all that is queued meanwhile.
void run_on_main(Gui& gui, std::function<void()> body) {
  if (on_main_thread(gui)) {
    body();
    return;
  }
  std::lock_guard lock(gui.queue_mutex);
  gui.queued.push_back(std::move(body));
  if (gui.queue_scheduled) return;
  gui.queue_scheduled = true;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, &gui, nullptr);
}

[[noreturn]] void exit_through_loop(Gui& gui, int code, int signal) {
  gui.exiting = true;
  deliver_run_event(gui, {RunEvent::Kind::ExitRequested, code});
  deliver_run_event(gui, {RunEvent::Kind::Exit, code});
  auto core = gui.weak_core.lock();
  // Nothing more can be shown or hidden on a display that is gone.
  if (core && !gui.display_lost) run_exit_cleanup(AppHandle(core));
  if (signal != 0) exit_process_by_signal(signal);
  exit_process(code);
}

namespace {

// A terminating signal ends the application through the exit road; the
// process then ends by that signal, so that its parent sees why.
gboolean on_ending_signal(gpointer data) {
  auto* ending = static_cast<std::pair<Gui*, int>*>(data);
  run_guarded_on_main([ending] { exit_through_loop(*ending->first, 128 + ending->second, ending->second); });
  return G_SOURCE_REMOVE;
}

// Xlib calls this when the connection to the X server breaks, and ends the
// process when it returns; GTK's own handler would end it at once. The exit
// road runs first, with exit code 1 as GTK's; it makes no further X call.
int on_display_lost(Display*) {
  Gui* gui = current_gui();
  if (gui != nullptr && !gui->exiting) {
    gui->display_lost = true;
    run_guarded_on_main([gui] { exit_through_loop(*gui, 1); });
  }
  exit_process(1);
}

void watch_for_outside_ends(Gui& gui) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, on_ending_signal, new std::pair<Gui*, int>(&gui, signal));
  }
  // A line written after standard error's reader has gone must not end the
  // process before the exit road is done.
  ::signal(SIGPIPE, SIG_IGN);
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
}

}  // namespace

Result<void> request_app_exit(const AppHandle& app, int code) {
  Gui* gui = gui_of(app);
  if (gui == nullptr || !gui->loop_running) return make_error("the event loop is not running");
  run_on_main(*gui, [gui, code] { exit_through_loop(*gui, code); });
  return {};
}

void run_exit_cleanup(const AppHandle& app) {
  Gui* gui = gui_of(app);
  if (gui == nullptr) return;
  gui->exiting = true;
  hide_tray(*gui);
  for (auto& entry : gui->windows) {
    if (entry->window != nullptr) gtk_widget_hide(entry->window);
  }
}

Result<App> build_app(AppBuilder&& builder, AppContext&& context) {
  // The windows' identity for the shell, which finds the desktop entry by it:
  // the Wayland app_id and both parts of the X11 WM_CLASS.
  // GTK's start sets the class from the name, capitalised, so it is set after.
  g_set_prgname(context.config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
  gdk_set_program_class(context.config.identifier.c_str());
  std::shared_ptr<AppCore> core = make_app_core(std::move(builder), std::move(context));
  auto* gui = new Gui();  // lives until the process ends
  gui->core = core.get();
  gui->weak_core = core;
  gui->main_thread = std::this_thread::get_id();
  core->gui = gui;
  the_gui = gui;
  watch_for_outside_ends(*gui);
  setup_web_context(*gui);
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
  exit_through_loop(*gui, 0);
}

}  // namespace platform
