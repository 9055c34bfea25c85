/* The footprint benchmark's baseline: one GTK window holding one web view
 * that shows a page file, and nothing else.
 *
 *   bare_window PAGE.html [WIDTH HEIGHT]
 */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: %s PAGE.html [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  int width = argc > 3 ? atoi(argv[2]) : 800;
  int height = argc > 3 ? atoi(argv[3]) : 600;
  GFile *page = g_file_new_for_commandline_arg(argv[1]);
  char *uri = g_file_get_uri(page);
  g_object_unref(page);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
