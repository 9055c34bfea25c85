// The "menu" set: menus and their entries held as resources, shown as popup
// menus over a window and as the menus of page-made tray icons. This build
// has no menu bars.
#include <algorithm>
#include <atomic>

#include "platform/builtin/gtk_widgets.h"
#include "platform/framework/gui.h"

namespace platform {
namespace {

using json = nlohmann::json;
using Kind = MenuNode::Kind;

// One table serves both directions: kind_name reads it to name a kind, and the "new" command
// searches it to parse the "kind" argument.
const std::pair<Kind, const char*> kKindNames[] = {{Kind::Menu, "menu"},   {Kind::Submenu, "submenu"},
                                                   {Kind::Item, "item"},   {Kind::Check, "check"},
                                                   {Kind::Icon, "icon"},   {Kind::Separator, "separator"}};

// Any kind missing from the table is reported as "item".
const char* kind_name(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "item";
}

// Only these two kinds may hold children; every other kind is a leaf.
bool is_container(const MenuNode& node) { return node.kind == Kind::Menu || node.kind == Kind::Submenu; }

Result<std::shared_ptr<MenuNode>> node_arg(const BuiltinCall& call, const std::string& key) {
  ZORLA_TRY(rid, integer_arg(call, key));
  return resource_table().get<MenuNode>(rid, "a menu or menu item");
}

Result<std::shared_ptr<MenuNode>> container_arg(const BuiltinCall& call) {
  ZORLA_TRY(node, node_arg(call, "rid"));
  if (!is_container(*node)) return make_error("resource id " + std::to_string(node->rid) + " is not a menu");
  return node;
}

// Compares node addresses over the whole subtree, depth first. Used to refuse an insert that would
// put a menu inside itself, since such a cycle would make this walk, find_by_id and
// build_popup_menu recurse without end.
bool contains(const MenuNode& root, const MenuNode* wanted) {
  if (&root == wanted) return true;
  return std::any_of(root.children.begin(), root.children.end(),
                     [&](const auto& child) { return contains(*child, wanted); });
}

// The entries named by "items", each of which may go into `menu`.
Result<std::vector<std::shared_ptr<MenuNode>>> items_for(const BuiltinCall& call, const MenuNode& menu) {
  // Every rid is checked before anything is returned, so one bad rid fails the whole batch and the
  // caller inserts nothing. A top-level Menu cannot be an entry, and a rid listed twice is kept
  // twice.
  ZORLA_TRY(rids, integer_list_arg(call, "items"));
  std::vector<std::shared_ptr<MenuNode>> items;
  for (uint64_t rid : rids) {
    ZORLA_TRY(item, resource_table().get<MenuNode>(rid, "a menu item"));
    if (item->kind == Kind::Menu) return make_error("resource id " + std::to_string(rid) + " is a menu, not an entry");
    if (contains(*item, &menu)) return make_error("a menu cannot contain itself");
    items.push_back(std::move(item));
  }
  return items;
}

// The reply shape shared by remove_at, items and get.
json entry_json(const MenuNode& node) { return {{"id", node.id}, {"kind", kind_name(node.kind)}, {"rid", node.rid}}; }

// Searches depth first in order: each child is tested, then its own subtree, before the next
// sibling. So an id nested in an earlier submenu is found ahead of a later sibling with the same
// id. Ids are not checked for uniqueness anywhere.
std::shared_ptr<MenuNode> find_by_id(const MenuNode& root, const std::string& id) {
  for (const auto& child : root.children) {
    if (child->id == id) return child;
    if (auto found = find_by_id(*child, id)) return found;
  }
  return nullptr;
}

// "Ctrl+Shift+Q" and the like.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = static_cast<GdkModifierType>(0);
  // Every part before the last must be a modifier, and the last part names the key. Example:
  // "Ctrl+Shift+Q" gives Control and Shift, with the key looked up as "q", while multi-letter
  // names such as "F5" keep their case. "Ctrl+" and "Ctrl++" fail, because an empty part is
  // neither a modifier nor a key name.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    start = end + 1;
    std::string lower = part;
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    if (end == text.size()) {
      if (part.size() == 1) part = lower;
      *key = gdk_keyval_from_name(part.c_str());
      // gdk_keyval_from_name reports an unknown name as GDK_KEY_VoidSymbol, and zero is rejected
      // too.
      return *key != GDK_KEY_VoidSymbol && *key != 0;
    }
    if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    } else if (lower == "shift") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    } else if (lower == "alt" || lower == "option") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    } else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SUPER_MASK);
    } else {
      return false;
    }
  }
  return false;
}

// The data of an entry's "activate" handler. The node is held weakly, so the GTK widget does not
// keep it alive; once it is gone, activation does nothing.
struct Activation {
  AppHandle app;
  std::weak_ptr<MenuNode> node;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  auto node = activation->node.lock();
  if (!node) return;
  // A check entry's stored state follows the toggle GTK has already applied, so a later is_checked
  // or popup sees the new value.
  if (node->kind == Kind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  AppHandle app = activation->app;
  // The event payload is {"id": id}. The emit result is discarded, so a failed delivery raises no
  // error here.
  std::string id = node->id;
  run_guarded_on_main([&] { (void)emit_event(app, "menu-event", {{"id", id}}); });
}

GtkWidget* build_entry(const AppHandle& app, const std::shared_ptr<MenuNode>& node) {
  GtkWidget* item;
  switch (node->kind) {
    // A separator returns at once, so it gets no sensitivity, accelerator or handler.
    case Kind::Separator: return gtk_separator_menu_item_new();
    case Kind::Check:
      item = gtk_check_menu_item_new_with_label(node->text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case Kind::Icon: {
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (node->icon) {
        // The image widget keeps its own reference to the pixbuf, so the one returned by pixbuf_of
        // is released right away.
        GdkPixbuf* pixbuf = pixbuf_of(*node->icon);
        gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(pixbuf));
        g_object_unref(pixbuf);
      }
      GtkWidget* label = gtk_accel_label_new(node->text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      // Linking the label to the item lets it show the item's accelerator text, as the labels of
      // plain items do.
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      break;
    }
    default: item = gtk_menu_item_new_with_label(node->text.c_str()); break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  // The accelerator is only displayed in the label; no accelerator group is set up here, so
  // pressing the key combination triggers nothing from this code. For an icon entry the label is
  // the last child of the box.
  if (node->accelerator) {
    guint key;
    GdkModifierType mods;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_BOX(child)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(child));
      child = children != nullptr ? GTK_WIDGET(g_list_last(children)->data) : nullptr;
      g_list_free(children);
    }
    if (child != nullptr && GTK_IS_ACCEL_LABEL(child) && parse_accelerator(*node->accelerator, &key, &mods)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
    }
  }
  // A submenu's widgets are built recursively and get no activate handler. Every other entry gets
  // one, and its Activation is freed by the destroy notify when the handler goes away.
  if (node->kind == Kind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_popup_menu(app, node));
  } else {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{app, node},
                          [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                          static_cast<GConnectFlags>(0));
  }
  return item;
}

Result<json> insert_items(const BuiltinCall& call, std::optional<size_t> at_position) {
  ZORLA_TRY(menu, container_arg(call));
  ZORLA_TRY(items, items_for(call, *menu));
  // Without a position, the items go to the end. Positions from 0 to the current size are valid:
  // in a menu of 3 entries, 3 appends and 4 is an error. Errors in the items are reported before
  // position errors.
  size_t position = at_position.value_or(menu->children.size());
  if (position > menu->children.size()) {
    return make_error("position " + std::to_string(position) + " is past the end of a menu of " +
                      std::to_string(menu->children.size()) + " entries");
  }
  menu->children.insert(menu->children.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
  return json(nullptr);
}

BuiltinCommand read_node(std::function<Result<json>(MenuNode&)> read) {
  return [read = std::move(read)](const BuiltinCall& call) -> Result<json> {
    ZORLA_TRY(node, node_arg(call, "rid"));
    return read(*node);
  };
}

// The menu widgets are built fresh from the node tree on every popup, so any edits since the last
// popup show up.
Result<json> popup(const BuiltinCall& call) {
  ZORLA_TRY(menu, container_arg(call));
  Gui* gui = call.app ? call.app.core().gui : nullptr;
  if (gui == nullptr) return make_error("this application has no windows");
  ZORLA_TRY(label, optional_text_arg(call, "label"));
  // With no "label", the menu opens over the calling window. If several windows share the label,
  // the last one that still has a window is used.
  std::string wanted = label.value_or(call.origin.window_label);
  WindowEntry* entry = nullptr;
  for (auto& candidate : gui->windows) {
    if (candidate->label == wanted && candidate->window != nullptr) entry = candidate.get();
  }
  if (entry == nullptr) return make_error("window not found: " + wanted);
  // The view has no GdkWindow until it is realized, so a window that is not shown cannot anchor
  // the menu.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(entry->view));
  if (gdk_window == nullptr) return make_error("window " + wanted + " is not shown");

  // "at" is in window coordinates. Without it, the pointer's current position is used, and if no
  // pointer is found the menu opens at the window's top-left corner. The rectangle is 1 x 1, so
  // the menu's top-left corner sits on that point.
  GdkRectangle at{0, 0, 1, 1};
  auto place = call.args.find("at");
  if (place != call.args.end() && place->is_object() && place->contains("x") && place->contains("y") &&
      (*place)["x"].is_number() && (*place)["y"].is_number()) {
    at.x = (*place)["x"].get<int>();
    at.y = (*place)["y"].get<int>();
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_window_get_device_position(gdk_window, pointer, &at.x, &at.y, nullptr);
    }
  }
  GtkWidget* gtk_menu = build_popup_menu(call.app, menu);
  // Sinks the floating reference so this code owns the menu; the idle callback below drops that
  // reference after destroying the widget.
  g_object_ref_sink(gtk_menu);
  gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), GTK_WIDGET(entry->view), nullptr);
  // Dropped once closed; an entry's activation comes after the close.
  g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // g_idle_add defers the destroy and unref to an idle pass of the main loop,
                     // and the callback removes itself after one run.
                     g_idle_add([](gpointer data) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(data));
                       g_object_unref(data);
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }), nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gdk_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return json(nullptr);
}

// Supplies generated ids such as "menu-1" and "menu-2" for nodes created without an id. It is
// atomic, so concurrent "new" calls never get the same number.
std::atomic<uint64_t> next_generated_id{1};

}  // namespace

GdkPixbuf* pixbuf_of(const ImageResource& image) { return pixbuf_from_rgba(image.rgba, image.width, image.height); }

// Returns the menu with a floating reference: popup sinks it, and gtk_menu_item_set_submenu takes
// it for submenus.
GtkWidget* build_popup_menu(const AppHandle& app, const std::shared_ptr<MenuNode>& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const auto& child : menu->children) gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), build_entry(app, child));
  gtk_widget_show_all(gtk_menu);
  return gtk_menu;
}

Plugin menu_command_set() {
  return make_command_set("menu", {
      {"new", [](const BuiltinCall& call) -> Result<json> {
         auto node = std::make_shared<MenuNode>();
         ZORLA_TRY(kind, optional_text_arg(call, "kind"));
         // An absent kind counts as known and becomes Item. A given kind must match a table name
         // exactly, so "Check" with a capital letter fails.
         bool known = !kind;
         for (const auto& [k, name] : kKindNames) {
           if (kind && *kind == name) {
             node->kind = k;
             known = true;
           }
         }
         if (!known) return make_error("unknown menu kind `" + *kind + "`");
         if (!kind) node->kind = Kind::Item;
         ZORLA_TRY(id, optional_text_arg(call, "id"));
         ZORLA_TRY(text, optional_text_arg(call, "text"));
         ZORLA_TRY(enabled, optional_bool_arg(call, "enabled"));
         ZORLA_TRY(checked, optional_bool_arg(call, "checked"));
         ZORLA_TRY(accelerator, optional_text_arg(call, "accelerator"));
         ZORLA_TRY(icon, optional_integer_arg(call, "icon"));
         node->id = id.value_or("menu-" + std::to_string(next_generated_id++));
         node->text = text.value_or("");
         node->enabled = enabled.value_or(true);
         node->checked = checked.value_or(false);
         if (accelerator) {
           guint key;
           GdkModifierType mods;
           // The accelerator is parsed here only to validate it. The text is stored as given and
           // parsed again each time an entry is built.
           if (!parse_accelerator(*accelerator, &key, &mods)) return make_error("invalid accelerator `" + *accelerator + "`");
           node->accelerator = accelerator;
         }
         // An icon may be given at creation for any kind, but only Icon entries draw it, and
         // set_icon accepts only Icon entries.
         if (icon) {
           ZORLA_TRY(image, resource_table().get<ImageResource>(*icon, "an image"));
           node->icon = std::move(image);
         }
         if (call.args.contains("items")) {
           // The items are checked before the kind, so a bad rid is reported even when the node
           // could not hold entries anyway. A fresh node cannot appear inside any item, so the
           // self-containment check never fires here.
           ZORLA_TRY(items, items_for(call, *node));
           if (!is_container(*node)) return make_error("only a menu or a submenu holds entries");
           node->children = std::move(items);
         }
         // The resource id is written back into the node so that error messages and entry_json can
         // report it.
         node->rid = resource_table().add(node);
         return json{{"id", node->id}, {"rid", node->rid}};
       }},
      {"append", [](const BuiltinCall& call) { return insert_items(call, std::nullopt); }},
      {"prepend", [](const BuiltinCall& call) { return insert_items(call, size_t{0}); }},
      {"insert", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(position, integer_arg(call, "position"));
         return insert_items(call, static_cast<size_t>(position));
       }},
      {"remove", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(menu, container_arg(call));
         ZORLA_TRY(item, node_arg(call, "item"));
         // Matches by identity, not by id, and only the first occurrence is removed.
         auto found = std::find(menu->children.begin(), menu->children.end(), item);
         if (found == menu->children.end()) return make_error("the entry is not in this menu");
         menu->children.erase(found);
         return json(nullptr);
       }},
      {"remove_at", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(menu, container_arg(call));
         ZORLA_TRY(position, integer_arg(call, "position"));
         // An out-of-range position is not an error: the reply is null instead of the removed
         // entry.
         if (position >= menu->children.size()) return json(nullptr);
         auto removed = menu->children[position];
         menu->children.erase(menu->children.begin() + static_cast<std::ptrdiff_t>(position));
         return entry_json(*removed);
       }},
      {"items", read_node([](MenuNode& node) -> Result<json> {
         json list = json::array();
         for (const auto& child : node.children) list.push_back(entry_json(*child));
         return list;
       })},
      {"get", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(menu, container_arg(call));
         ZORLA_TRY(id, text_arg(call, "id"));
         auto found = find_by_id(*menu, id);
         return found ? entry_json(*found) : json(nullptr);
       }},
      {"text", read_node([](MenuNode& node) -> Result<json> { return json(node.text); })},
      {"set_text", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(node, node_arg(call, "rid"));
         ZORLA_TRY(text, text_arg(call, "text"));
         node->text = std::move(text);
         return json(nullptr);
       }},
      {"is_enabled", read_node([](MenuNode& node) -> Result<json> { return json(node.enabled); })},
      {"set_enabled", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(node, node_arg(call, "rid"));
         ZORLA_TRY(enabled, bool_arg(call, "enabled"));
         node->enabled = enabled;
         return json(nullptr);
       }},
      {"is_checked", read_node([](MenuNode& node) -> Result<json> {
         // Only check entries have a readable state; other kinds fail rather than report false.
         if (node.kind != Kind::Check) return make_error("resource id " + std::to_string(node.rid) + " is not a check entry");
         return json(node.checked);
       })},
      {"set_checked", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(node, node_arg(call, "rid"));
         ZORLA_TRY(checked, bool_arg(call, "checked"));
         // The argument is read before the kind check, so a missing "checked" is reported first.
         if (node->kind != Kind::Check) return make_error("resource id " + std::to_string(node->rid) + " is not a check entry");
         node->checked = checked;
         return json(nullptr);
       }},
      {"set_accelerator", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(node, node_arg(call, "rid"));
         // Omitting "accelerator" clears it, while a given value must parse.
         ZORLA_TRY(accelerator, optional_text_arg(call, "accelerator"));
         guint key;
         GdkModifierType mods;
         if (accelerator && !parse_accelerator(*accelerator, &key, &mods)) {
           return make_error("invalid accelerator `" + *accelerator + "`");
         }
         node->accelerator = std::move(accelerator);
         return json(nullptr);
       }},
      {"set_icon", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(node, node_arg(call, "rid"));
         ZORLA_TRY(icon, optional_integer_arg(call, "icon"));
         if (node->kind != Kind::Icon) return make_error("resource id " + std::to_string(node->rid) + " is not an icon entry");
         // Omitting "icon" clears the image, though the kind check still comes first.
         if (!icon) {
           node->icon = nullptr;
           return json(nullptr);
         }
         ZORLA_TRY(image, resource_table().get<ImageResource>(*icon, "an image"));
         node->icon = std::move(image);
         return json(nullptr);
       }},
      {"popup", popup},
      // Menu bars and the macOS application menus do not exist in this build.
      {"create_default", unsupported_command()},
      {"set_as_app_menu", unsupported_command()},
      {"set_as_window_menu", unsupported_command()},
      {"set_as_help_menu_for_nsapp", unsupported_command()},
      {"set_as_windows_menu_for_nsapp", unsupported_command()},
  });
}

}  // namespace platform
