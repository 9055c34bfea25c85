// Building the application on GTK and running its loop: the ready event and the
// set-up hook, the exit request, and the exit road that every end of the loop takes.
#include <gtk/gtk.h>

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

[[noreturn]] void exit_through_loop(Gui& gui, int code) {
  gui.exiting = true;
  deliver_run_event(gui, {RunEvent::Kind::ExitRequested, code});
  deliver_run_event(gui, {RunEvent::Kind::Exit, code});
  auto core = gui.weak_core.lock();
  if (core) run_exit_cleanup(AppHandle(core));
  exit_process(code);
}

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
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
  std::shared_ptr<AppCore> core = make_app_core(std::move(builder), std::move(context));
  auto* gui = new Gui();  // lives until the process ends
  gui->core = core.get();
  gui->weak_core = core;
  gui->main_thread = std::this_thread::get_id();
  core->gui = gui;
  the_gui = gui;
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
