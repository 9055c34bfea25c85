// Runs the real window with a page that reports where it is, beside a small
// window "drop source" that offers the file DROP_FILE as a drag. The window
// events DragDrop of the window `main` are printed as "DROP <path>...".
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "../support/test_window_app.h"
#include "platform/builtin/builtin.h"
#include "platform/framework/app.h"
#include "types/app_state.h"

namespace {

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body style="margin:0"><div style="width:100vw;height:100vh"></div><script>
// Reports where the page is, once and then on request.
const report = () => window.__ZORLA__.invoke('test_report', {at: location.href});
report();
window.__ZORLA__.listen('where', report);
</script></body></html>)HTML";

void offer_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// The drag source: a window whose whole area can be dragged from.
void make_drag_source(const std::string& file) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drop source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 1000, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_set_target_list(area, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(offer_file), g_filename_to_uri(file.c_str(), nullptr, nullptr));
  gtk_widget_show_all(window);
}

bool handler(platform::Invocation& call) {
  if (call.command == "test_where") {
    platform::AppHandle app(call.app);
    (void)platform::emit_event(app, "where", nullptr);
    platform::respond_to_invoke(call.responder, nlohmann::json(nullptr));
    return true;
  }
  return test_support::report_or_dispatch(call);
}

}  // namespace

int main() {
  const char* file = std::getenv("DROP_FILE");
  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_core_command_sets(builder);
  platform::register_managed_state(builder, std::make_shared<AppState>(""));
  platform::register_invoke_handler(builder, handler);
  auto app = platform::build_app(std::move(builder), build_generated_context(test_support::page_assets(kPage)));
  if (!app) return 2;
  platform::AppHandle handle = app->handle();
  auto main_window = platform::find_window(handle, "main");
  if (!main_window) return 2;
  platform::register_window_event_handler(*main_window, [handle](const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEvent::Kind::DragDrop) return;
    std::string line = "DROP";
    for (const auto& path : event.paths) line += " " + path;
    test_support::print_line(line);
    // The page answers where it is after the drop.
    (void)platform::emit_event(handle, "where", nullptr);
  });
  make_drag_source(file != nullptr ? file : "/tmp/none");
  platform::run_event_loop(std::move(app).value(), [](const platform::AppHandle&, const platform::RunEvent&) {});
}
