// The application's tray icon: an XEmbed status icon with a tooltip, its press
// and release events, and its menu.
#include <gtk/gtk.h>

#include "platform/framework/gui.h"

namespace platform {

namespace {

TrayIconEvent::Button button_of(guint button) {
  if (button == 3) return TrayIconEvent::Button::Right;
  if (button == 2) return TrayIconEvent::Button::Middle;
  return TrayIconEvent::Button::Left;
}

void send_tray_event(Gui& gui, TrayIconEvent event) {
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
  tray_event.x = event->x_root;
  tray_event.y = event->y_root;
  return tray_event;
}

gboolean on_tray_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  if (event->type == GDK_3BUTTON_PRESS) return TRUE;
  auto kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
  send_tray_event(*gui, tray_click(*gui, event, kind, TrayIconEvent::ButtonState::Down));
  return TRUE;
}

gboolean on_tray_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  TrayIconEvent tray_event = tray_click(*gui, event, TrayIconEvent::Kind::Click, TrayIconEvent::ButtonState::Up);
  send_tray_event(*gui, tray_event);
  bool opens = (tray_event.button == TrayIconEvent::Button::Left && gui->tray_settings.menu_on_left_release) ||
               (tray_event.button == TrayIconEvent::Button::Right && gui->tray_settings.menu_on_right_release);
  if (opens && gui->tray_menu != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(gui->tray_menu), reinterpret_cast<GdkEvent*>(event));
  }
  return TRUE;
}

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
  g_object_ref_sink(gtk_menu);
  return gtk_menu;
}

}  // namespace

Result<TrayIcon> build_tray_icon(const AppHandle& app, TrayIconSettings settings) {
  Gui* gui = gui_of(app);
  if (gui == nullptr) return make_error("no windowing system to show a tray icon on");
  if (settings.icon.rgba.size() != static_cast<size_t>(settings.icon.width) * settings.icon.height * 4 ||
      settings.icon.width == 0) {
    return make_error("the tray icon's pixels do not match its size");
  }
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

void hide_tray(Gui& gui) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (gui.tray != nullptr) gtk_status_icon_set_visible(gui.tray, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace platform
