// The application's tray icon: a StatusNotifierItem while a watcher has it,
// else an XEmbed status icon with its press and release events; its menu; and
// what happens when no host shows the icon at all.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "platform/diagnostic.h"
#include "platform/framework/gui.h"
#include "platform/framework/status_notifier.h"

namespace platform {

namespace {

constexpr const char* kTrayMissing =
    "No tray host is running (no StatusNotifier watcher, no XEmbed tray manager): minimising leaves the window "
    "on the taskbar";

TrayIconEvent::Button button_of(guint button) {
  if (button == 3) return TrayIconEvent::Button::Right;
  if (button == 2) return TrayIconEvent::Button::Middle;
  return TrayIconEvent::Button::Left;
}

bool menu_opens_on_release(const Gui& gui, TrayIconEvent::Button button) {
  return (button == TrayIconEvent::Button::Left && gui.tray_settings.menu_on_left_release) ||
         (button == TrayIconEvent::Button::Right && gui.tray_settings.menu_on_right_release);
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
  if (menu_opens_on_release(*gui, tray_event.button) && gui->tray_menu != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(gui->tray_menu), reinterpret_cast<GdkEvent*>(event));
  }
  return TRUE;
}

struct MenuActivation {
  Gui* gui;
  std::string id;
};

void send_menu_event(Gui& gui, const std::string& id) {
  if (!gui.tray_settings.menu_handler) return;
  AppHandle app(gui.weak_core.lock());
  run_guarded_on_main([&] { gui.tray_settings.menu_handler(app, id); });
}

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<MenuActivation*>(data);
  std::string id = activation->id;
  send_menu_event(*activation->gui, id);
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

// --- which host shows the icon -------------------------------------------------

// Whether an XEmbed tray manager owns the screen's system-tray selection.
bool xembed_manager_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

void show_xembed_icon(Gui& gui);
void drop_xembed_icon(Gui& gui);

// Works out whether a host shows the icon: a watcher that has the item, else
// an XEmbed tray manager for the fallback icon. When none is left it says so
// once and brings back the windows hidden to the tray.
void update_tray_hosts(Gui& gui) {
  bool registered = gui.notifier != nullptr && gui.notifier->registered();
  bool shown = registered || xembed_manager_present();
  bool lost = !shown && (gui.tray_shown || !gui.tray_known);
  gui.tray_known = true;
  gui.tray_shown = shown;
  if (lost) {
    // A diagnostic line of the application, under its name.
    print_diagnostic("[" + gui.core->context.package.name + "] " + kTrayMissing);
    for (auto& entry : gui.windows) {
      if (entry->window == nullptr || !entry->hidden_to_tray) continue;
      entry->hidden_to_tray = false;
      gtk_window_deiconify(GTK_WINDOW(entry->window));
      gtk_widget_show(entry->window);
    }
  }
  // The XEmbed icon only while no watcher has the item, so that no panel shows two.
  if (registered) {
    drop_xembed_icon(gui);
  } else {
    show_xembed_icon(gui);
  }
}

void on_tray_embedded(GObject*, GParamSpec*, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  // On the way out the icon is taken down on purpose.
  if (gui->tray_known && !gui->exiting) run_guarded_on_main([gui] { update_tray_hosts(*gui); });
}

// The XEmbed icon is made when it is to be shown and dropped when it is not,
// never hidden, shown again or renamed through GTK: each of those unrealizes
// the icon's plug window, and a plug unrealized before the X server answered
// the size GTK asked for at its showing keeps counting on that answer. The
// next plug window then takes one answer too many as its own, and the tray
// manager's map of it ends in a Gdk-CRITICAL about unbalanced toplevel
// updates. A new GtkStatusIcon starts with nothing outstanding.
void show_xembed_icon(Gui& gui) {
  // XEmbed is an X11 protocol: on other displays no tray manager can take the icon.
  if (gui.tray != nullptr || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  const TrayIconSettings& settings = gui.tray_settings;
  GdkPixbuf* pixbuf = pixbuf_from_icon(settings.icon);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* tray = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_tooltip_text(tray, settings.tooltip.c_str());
  gtk_status_icon_set_title(tray, settings.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  name_status_icon(tray, settings.id);
  g_signal_connect(tray, "button-press-event", G_CALLBACK(on_tray_press), &gui);
  g_signal_connect(tray, "button-release-event", G_CALLBACK(on_tray_release), &gui);
  g_signal_connect(tray, "notify::embedded", G_CALLBACK(on_tray_embedded), &gui);
  gui.tray = tray;
}

// Takes the XEmbed icon down. It may be in one of its own signals here, so it
// is released once the loop is idle; none of its signals reaches us meanwhile.
void drop_xembed_icon(Gui& gui) {
  if (gui.tray == nullptr) return;
  GtkStatusIcon* tray = gui.tray;
  gui.tray = nullptr;
  g_signal_handlers_disconnect_by_data(tray, &gui);
  g_idle_add(
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      tray);
}

// A button release on `window` for the menu to take as its trigger, as a
// click on the icon would have given: a host's request carries no event of
// its own, and a menu popped up without one takes no grab of the pointer.
GdkEvent* trigger_event(GdkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = gtk_get_current_event_time();
  event->button.button = 1;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  if (seat != nullptr && gdk_seat_get_pointer(seat) != nullptr) gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  return event;
}

// The window the menu opens over where the screen gives no point: the first
// window of the application, shown first when it is hidden.
GdkWindow* anchor_window(Gui& gui) {
  for (auto& entry : gui.windows) {
    if (entry->window == nullptr) continue;
    if (!gtk_widget_get_visible(entry->window)) {
      entry->hidden_to_tray = false;
      gtk_widget_show(entry->window);
    }
    gtk_window_present(GTK_WINDOW(entry->window));
    return gtk_widget_get_window(entry->window);
  }
  return nullptr;
}

// Whether the first window of the application is shown.
bool anchor_shown(const Gui& gui) {
  for (const auto& entry : gui.windows) {
    if (entry->window != nullptr) return gtk_widget_get_visible(entry->window);
  }
  return false;
}

// Opens the tray menu where a StatusNotifier host reports its click: at that
// point of the screen on X11; over the application's window on Wayland,
// where a client learns no point of the screen and a panel's own surface is
// not ours to open a menu on.
void popup_tray_menu_at(Gui& gui, int x, int y) {
  if (gui.tray_menu == nullptr) return;
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* window = nullptr;
  GdkRectangle rect{x, y, 1, 1};
  GdkGravity anchor = GDK_GRAVITY_SOUTH_EAST;
  if (GDK_IS_X11_DISPLAY(display)) {
    window = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  } else {
    window = anchor_window(gui);
    rect = GdkRectangle{0, 0, 1, 1};
    anchor = GDK_GRAVITY_NORTH_WEST;
  }
  if (window == nullptr) return;
  GdkEvent* trigger = trigger_event(window);
  gtk_menu_popup_at_rect(GTK_MENU(gui.tray_menu), window, &rect, anchor, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

// A host's request as the click it stands for: the press, the release, and
// the menu where a release of that button opens it.
void on_notifier_request(Gui& gui, StatusNotifierRequest request, int x, int y) {
  TrayIconEvent event{};
  event.kind = TrayIconEvent::Kind::Click;
  event.button = request == StatusNotifierRequest::Activate      ? TrayIconEvent::Button::Left
                 : request == StatusNotifierRequest::ContextMenu ? TrayIconEvent::Button::Right
                                                                 : TrayIconEvent::Button::Middle;
  event.id = gui.tray_settings.id;
  event.x = x;
  event.y = y;
  event.state = TrayIconEvent::ButtonState::Down;
  send_tray_event(gui, event);
  event.state = TrayIconEvent::ButtonState::Up;
  send_tray_event(gui, event);
  if (!menu_opens_on_release(gui, event.button)) return;
  // Over the window, a menu would show again the window that this very
  // click has just hidden to the tray; that click opens none.
  bool over_window = !GDK_IS_X11_DISPLAY(gdk_display_get_default());
  if (over_window && request == StatusNotifierRequest::Activate && !anchor_shown(gui)) return;
  popup_tray_menu_at(gui, x, y);
}

std::unique_ptr<StatusNotifierItem> start_notifier(Gui& gui, const TrayIconSettings& settings) {
  StatusNotifierSettings item;
  item.id = settings.id;
  item.title = settings.tooltip;
  item.tooltip = settings.tooltip;
  item.width = settings.icon.width;
  item.height = settings.icon.height;
  item.rgba.assign(settings.icon.rgba.begin(), settings.icon.rgba.end());
  // The tray shows the default window icon; where it does, the larger sizes
  // of that picture, and its name in the installed theme, go with it.
  const AppContext& context = gui.core->context;
  const auto& icon = context.default_window_icon;
  if (icon && icon->width == settings.icon.width && icon->height == settings.icon.height &&
      std::equal(icon->rgba.begin(), icon->rgba.end(), settings.icon.rgba.begin(), settings.icon.rgba.end())) {
    for (const Icon& larger : context.larger_window_icons) {
      item.larger.push_back({larger.width, larger.height, {larger.rgba.begin(), larger.rgba.end()}});
    }
    item.icon_name = context.config.identifier;
  }
  for (const auto& entry : settings.menu.items) item.menu.push_back({entry.id, entry.label, entry.enabled});
  Gui* owner = &gui;
  item.on_request = [owner](StatusNotifierRequest request, int x, int y) {
    run_guarded_on_main([&] { on_notifier_request(*owner, request, x, y); });
  };
  item.on_entry = [owner](const std::string& id) { send_menu_event(*owner, id); };
  item.on_registered = [owner](bool) {
    if (!owner->exiting) run_guarded_on_main([owner] { update_tray_hosts(*owner); });
  };
  return StatusNotifierItem::start(std::move(item));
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
    // The XEmbed icon may be made again later, from a copy of the pixels.
    gui->tray_pixels.assign(settings.icon.rgba.begin(), settings.icon.rgba.end());
    settings.icon.rgba = gui->tray_pixels;
    gui->tray_menu = build_gtk_menu(*gui, settings.menu);
    gui->tray_settings = std::move(settings);
    // The item first; the XEmbed icon is made once it is known that no watcher has the item.
    gui->notifier = start_notifier(*gui, gui->tray_settings);
    if (gui->notifier == nullptr) update_tray_hosts(*gui);
    return TrayIcon(AppHandle(gui->weak_core.lock()), gui->tray_settings.id);
  });
}

void name_status_icon(GtkStatusIcon* icon, const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  guint32 window = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (window == 0) return;
  std::string text = name;
  XClassHint hint{text.data(), text.data()};
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), window, &hint);
}

void hide_tray(Gui& gui) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (gui.tray != nullptr) gtk_status_icon_set_visible(gui.tray, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace platform
