// The "tray" set: tray icons that pages make, beside the application's own.
// Each shows an icon, a tooltip and, on a click, its menu.
#include <atomic>

#include "platform/builtin/gtk_widgets.h"
#include "platform/framework/gui.h"

// GtkStatusIcon and its gtk_status_icon_* calls are deprecated in GTK 3; the warnings are silenced
// up to the matching END macro at the end of the file.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace platform {
namespace {

using json = nlohmann::json;

// The resource table holds the shared pointer, so closing the rid runs the destructor, which hides
// the icon and frees the GTK objects.
struct TrayResource : Resource {
  AppHandle app;
  std::string id;
  GtkStatusIcon* icon = nullptr;
  std::shared_ptr<MenuNode> menu;
  // When true, a left click opens the menu as well; a right click always does.
  bool menu_on_left_click = true;
  // Holds a sunk reference from on_release; it is destroyed and unreferenced before a new menu is
  // built and in the destructor.
  GtkWidget* shown_menu = nullptr;

  ~TrayResource() override {
    if (shown_menu != nullptr) {
      gtk_widget_destroy(shown_menu);
      g_object_unref(shown_menu);
    }
    if (icon != nullptr) {
      gtk_status_icon_set_visible(icon, FALSE);
      // Disconnecting the handlers whose data is this stops on_release from running with a pointer
      // to a destroyed resource.
      g_signal_handlers_disconnect_by_data(icon, this);
      g_object_unref(icon);
    }
  }
};

// Page-made trays by id, each with its resource number.
std::map<std::string, uint64_t>& trays_by_id() {
  // The map is separate from the resource table, so an entry can outlive its resource after
  // "resources:close". Lookups therefore also check the table.
  static auto* trays = new std::map<std::string, uint64_t>();
  return *trays;
}

// Generated ids start at "tray-1". value_or evaluates its argument even when an id is given, so
// the counter advances on every "new".
std::atomic<uint64_t> next_tray{1};

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<TrayResource*>(data);
  bool opens = event->button == 3 || (event->button == 1 && tray->menu_on_left_click);
  // The click is consumed even when no menu opens, for example on a middle click or when the tray
  // has no menu.
  if (!opens || !tray->menu) return TRUE;
  if (tray->shown_menu != nullptr) {
    gtk_widget_destroy(tray->shown_menu);
    g_object_unref(tray->shown_menu);
  }
  tray->shown_menu = build_popup_menu(tray->app, tray->menu);
  // ref_sink takes ownership of the menu's floating reference, which the g_object_unref in the
  // teardown paths balances.
  g_object_ref_sink(tray->shown_menu);
  // Passing the release event places the menu at the pointer.
  gtk_menu_popup_at_pointer(GTK_MENU(tray->shown_menu), reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

Result<std::shared_ptr<TrayResource>> tray_arg(const BuiltinCall& call) {
  ZORLA_TRY(rid, integer_arg(call, "rid"));
  return resource_table().get<TrayResource>(rid, "a tray icon");
}

void set_icon_image(TrayResource& tray, const ImageResource& image) {
  GdkPixbuf* pixbuf = pixbuf_of(image);
  gtk_status_icon_set_from_pixbuf(tray.icon, pixbuf);
  g_object_unref(pixbuf);
}

// The "icon" argument: an image resource, or none for the default window icon.
Result<std::shared_ptr<ImageResource>> icon_arg(const BuiltinCall& call) {
  ZORLA_TRY(rid, optional_integer_arg(call, "icon"));
  if (rid) return resource_table().get<ImageResource>(*rid, "an image");
  // With no "icon" argument, the default window icon is copied into a fresh image that is never
  // added to the table. With no default icon, the image stays empty.
  auto image = std::make_shared<ImageResource>();
  if (auto icon = get_default_window_icon(call.app)) {
    image->rgba.assign(icon->rgba.begin(), icon->rgba.end());
    image->width = icon->width;
    image->height = icon->height;
  }
  return image;
}

Result<std::shared_ptr<MenuNode>> menu_arg(const BuiltinCall& call) {
  ZORLA_TRY(rid, optional_integer_arg(call, "menu"));
  // A missing "menu" yields a null menu, and on_release then opens nothing.
  if (!rid) return std::shared_ptr<MenuNode>();
  ZORLA_TRY(menu, resource_table().get<MenuNode>(*rid, "a menu"));
  // Resources that are menu items rather than whole menus or submenus are refused.
  if (menu->kind != MenuNode::Kind::Menu && menu->kind != MenuNode::Kind::Submenu) {
    return make_error("resource id " + std::to_string(*rid) + " is not a menu");
  }
  return menu;
}

BuiltinCommand on_tray(std::function<Result<void>(const BuiltinCall&, TrayResource&)> body) {
  return [body = std::move(body)](const BuiltinCall& call) -> Result<json> {
    ZORLA_TRY(tray, tray_arg(call));
    auto done = body(call, *tray);
    if (!done) return make_error(done.error());
    return json(nullptr);
  };
}

Result<json> new_tray(const BuiltinCall& call) {
  if (!call.app || call.app.core().gui == nullptr) return make_error("no windowing system to show a tray icon on");
  ZORLA_TRY(id, optional_text_arg(call, "id"));
  std::string tray_id = id.value_or("tray-" + std::to_string(next_tray++));
  auto existing = trays_by_id().find(tray_id);
  // An id whose old resource has already been closed counts as free; its stale entry is
  // overwritten below.
  if (existing != trays_by_id().end() && resource_table().find(existing->second)) return make_error("a tray icon with id " + tray_id + " exists already");
  ZORLA_TRY(image, icon_arg(call));
  ZORLA_TRY(menu, menu_arg(call));
  ZORLA_TRY(tooltip, optional_text_arg(call, "tooltip"));
  ZORLA_TRY(title, optional_text_arg(call, "title"));
  ZORLA_TRY(on_left, optional_bool_arg(call, "showMenuOnLeftClick"));

  auto tray = std::make_shared<TrayResource>();
  tray->app = call.app;
  tray->id = tray_id;
  tray->menu = std::move(menu);
  tray->menu_on_left_click = on_left.value_or(true);
  tray->icon = gtk_status_icon_new();
  name_status_icon(tray->icon, tray_id);
  // An empty image leaves the icon without a picture instead of failing.
  if (image->width > 0) set_icon_image(*tray, *image);
  if (tooltip) gtk_status_icon_set_tooltip_text(tray->icon, tooltip->c_str());
  if (title) gtk_status_icon_set_title(tray->icon, title->c_str());
  g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_release), tray.get());
  gtk_status_icon_set_visible(tray->icon, TRUE);
  uint64_t rid = resource_table().add(tray);
  // The map records the new rid under the id, replacing any stale one.
  trays_by_id()[tray_id] = rid;
  return json{{"id", tray_id}, {"rid", rid}};
}

}  // namespace

Plugin tray_command_set() {
  return make_command_set("tray", {
      {"new", new_tray},
      {"get_by_id", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(id, text_arg(call, "id"));
         auto found = trays_by_id().find(id);
         // An id whose resource is gone, or is not a tray, answers null instead of an error.
         if (found == trays_by_id().end() || !resource_table().get<TrayResource>(found->second, "a tray icon")) {
           return json(nullptr);
         }
         return json(found->second);
       }},
      {"remove_by_id", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(id, text_arg(call, "id"));
         auto found = trays_by_id().find(id);
         if (found == trays_by_id().end()) return make_error("tray icon not found: " + id);
         uint64_t rid = found->second;
         trays_by_id().erase(found);
         // The result of close is ignored, so an id whose resource was already closed still counts
         // as removed.
         resource_table().close(rid);
         return json(nullptr);
       }},
      {"set_icon", on_tray([](const BuiltinCall& call, TrayResource& tray) -> Result<void> {
         ZORLA_TRY(image, icon_arg(call));
         if (image->width > 0) set_icon_image(tray, *image);
         return {};
       })},
      {"set_menu", on_tray([](const BuiltinCall& call, TrayResource& tray) -> Result<void> {
         ZORLA_TRY(menu, menu_arg(call));
         tray.menu = std::move(menu);
         return {};
       })},
      {"set_show_menu_on_left_click", on_tray([](const BuiltinCall& call, TrayResource& tray) -> Result<void> {
         ZORLA_TRY(on_left, bool_arg(call, "onLeft"));
         tray.menu_on_left_click = on_left;
         return {};
       })},
      {"set_tooltip", on_tray([](const BuiltinCall& call, TrayResource& tray) -> Result<void> {
         ZORLA_TRY(tooltip, optional_text_arg(call, "tooltip"));
         // A missing tooltip passes null, which clears the tooltip.
         gtk_status_icon_set_tooltip_text(tray.icon, tooltip ? tooltip->c_str() : nullptr);
         return {};
       })},
      {"set_title", on_tray([](const BuiltinCall& call, TrayResource& tray) -> Result<void> {
         ZORLA_TRY(title, optional_text_arg(call, "title"));
         gtk_status_icon_set_title(tray.icon, title ? title->c_str() : "");
         return {};
       })},
      {"set_visible", on_tray([](const BuiltinCall& call, TrayResource& tray) -> Result<void> {
         ZORLA_TRY(visible, bool_arg(call, "visible"));
         gtk_status_icon_set_visible(tray.icon, visible);
         return {};
       })},
      // Template icons are a macOS notion; GtkStatusIcon keeps no icon files.
      {"set_icon_as_template", unsupported_command()},
      {"set_icon_with_as_template", unsupported_command()},
      {"set_temp_dir_path", unsupported_command()},
  });
}

}  // namespace platform

G_GNUC_END_IGNORE_DEPRECATIONS
